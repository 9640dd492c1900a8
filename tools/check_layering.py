#!/usr/bin/env python3
"""Checks that includes point only down the folder layers of src/, that the programs of apps/ sit above
every layer and include no other program, that only src/sys includes operating system headers, and that
napi/ reaches the platform only through its backend header. Exit 1 on a breach."""
import pathlib
import re
import sys

ALLOWED = {
    'base': {'base'},
    'sys': {'base', 'sys'},
    'protocol': {'base', 'sys', 'protocol'},
    'client': {'base', 'sys', 'protocol', 'client'},
    'db': {'base', 'sys', 'db'},
    'store': {'base', 'sys', 'db', 'store'},
    # The scripted test journal asks the daemon's pipe name whether this is a test configuration.
    'volume': {'base', 'sys', 'protocol', 'db', 'store', 'volume'},
    # A restore classifies its failures and finds the volume's store as the daemon does.
    'live': {'base', 'sys', 'protocol', 'db', 'store', 'volume', 'live'},
    'daemon': {'base', 'sys', 'protocol', 'client', 'db', 'store', 'volume', 'live', 'daemon'},
}
# A program of apps/ may use every layer and its own folder.
APP_ALLOWED = set(ALLOWED['daemon'])
OS_HEADERS = re.compile(r'#include <(windows\.h|winioctl\.h|unistd\.h|fcntl\.h|dirent\.h|poll\.h|signal\.h|'
                        r'pthread\.h|spawn\.h|sys/[a-z_]+\.h|netinet/[a-z_]+\.h|arpa/[a-z_]+\.h)>')
INCLUDE = re.compile(r'#include "([^"]+)"')

root = pathlib.Path(__file__).resolve().parent.parent
breaches = []
for path in sorted(list(root.glob('src/**/*.[ch]pp')) + list(root.glob('napi/*.[ch]pp')) +
                   list(root.glob('apps/**/*.[ch]pp'))):
    rel = path.relative_to(root)
    parts = rel.parts
    text = path.read_text(encoding='utf-8')
    if parts[0] in ('src', 'apps') and parts[1] != 'sys' and OS_HEADERS.search(text):
        breaches.append(f'{rel}: operating system header outside src/sys')
    if parts[0] == 'napi' and OS_HEADERS.search(text):
        breaches.append(f'{rel}: operating system header in the add-on')
    for included in INCLUDE.findall(text):
        top = included.split('/')[0]
        if parts[0] == 'napi':
            if top == 'platform':
                breaches.append(f'{rel}: includes {included}; the add-on reaches the platform through backend.hpp')
            continue
        if '/' not in included:
            continue
        if parts[0] == 'apps':
            if top not in APP_ALLOWED | {parts[1]}:
                breaches.append(f'{rel}: includes {included}, which is neither a layer nor its own program')
            continue
        if parts[1] == 'platform':
            continue
        allowed = ALLOWED.get(parts[1], set())
        if top not in allowed:
            breaches.append(f'{rel}: includes {included}, which is not below {parts[1]}')
for breach in breaches:
    print(breach)
sys.exit(1 if breaches else 0)
