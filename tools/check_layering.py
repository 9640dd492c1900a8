#!/usr/bin/env python3
"""Holds the tree to the layer table tools/layers.txt: every quoted include of a row's sources points into
its own row or a layer the row may use; the CMake link list of each row's target reaches exactly those
layers; the README's layer line is the one the table gives; every source of src/, napi/, apps/ and
helpers/ belongs to a row; and only src/sys includes operating system headers. Exit 1 on a breach."""
import pathlib
import re
import sys

OS_HEADERS = re.compile(r'#include <(windows\.h|winioctl\.h|unistd\.h|fcntl\.h|dirent\.h|poll\.h|signal\.h|'
                        r'pthread\.h|spawn\.h|sys/[a-z_]+\.h|netinet/[a-z_]+\.h|arpa/[a-z_]+\.h)>')
INCLUDE = re.compile(r'#include "([^"]+)"')
# Where a quoted include with a folder in it is looked up, as the targets' include directories do.
INCLUDE_ROOTS = ('src', 'apps', 'helpers', '.')
SOURCE_ROOTS = ('src', 'napi', 'apps', 'helpers')
OS_FOLDER = 'src/sys'
CMAKE_CALL = re.compile(r'\b(norvex_library|target_link_libraries)\s*\(([^)]*)\)')
CMAKE_KEYWORDS = {'PUBLIC', 'PRIVATE', 'INTERFACE'}

root = pathlib.Path(__file__).resolve().parent.parent


class Row:
    def __init__(self, name, folder, target, uses):
        self.name = name
        self.folder = pathlib.PurePosixPath(folder)
        self.target = None if target == '-' else target
        self.uses = [] if uses == ['-'] else uses

    def holds(self, rel):
        return rel == self.folder or self.folder in rel.parents


def read_table():
    rows = []
    for line in (root / 'tools/layers.txt').read_text(encoding='utf-8').splitlines():
        if line.strip() and not line.startswith('#'):
            name, folder, target, *uses = line.split()
            rows.append(Row(name, folder, target, uses))
    return rows


def closure(start, edges):
    """Everything reachable from start through edges, start itself left out unless a cycle leads back."""
    seen, todo = set(), list(edges.get(start, ()))
    while todo:
        node = todo.pop()
        if node not in seen:
            seen.add(node)
            todo.extend(edges.get(node, ()))
    return seen


def owner(rows, rel):
    """The row holding the file: the one with the longest folder that holds it."""
    holders = [row for row in rows if row.holds(rel)]
    return max(holders, key=lambda row: len(row.folder.parts)) if holders else None


def resolve(path, included):
    candidates = [path.parent / included] if '/' not in included else [root / base / included for base in INCLUDE_ROOTS]
    for candidate in candidates:
        if candidate.is_file():
            return pathlib.PurePosixPath(candidate.resolve().relative_to(root).as_posix())
    return None


def check_includes(rows, uses, breaches):
    for source_root in SOURCE_ROOTS:
        for path in sorted((root / source_root).glob('**/*.[ch]pp')):
            rel = pathlib.PurePosixPath(path.relative_to(root).as_posix())
            row = owner(rows, rel)
            if row is None:
                breaches.append(f'{rel}: belongs to no row of tools/layers.txt')
                continue
            text = path.read_text(encoding='utf-8')
            if row.folder != pathlib.PurePosixPath(OS_FOLDER) and OS_HEADERS.search(text):
                breaches.append(f'{rel}: operating system header outside {OS_FOLDER}')
            for included in INCLUDE.findall(text):
                target = resolve(path, included)
                if target is None:
                    breaches.append(f'{rel}: includes {included}, which is no file of the tree')
                    continue
                used = owner(rows, target)
                if used is not row and (used is None or used.name not in uses[row.name]):
                    breaches.append(f'{rel}: includes {included}, which {row.name} may not use')


def cmake_links():
    links = {}
    lists = [root / 'CMakeLists.txt']
    for top in sorted(root.iterdir()):
        if top.is_dir() and not top.name.startswith(('build', '.')):
            lists += sorted(top.glob('**/CMakeLists.txt'))
    for path in lists:
        text = re.sub(r'#.*', '', path.read_text(encoding='utf-8'))
        for command, arguments in CMAKE_CALL.findall(text):
            target, *rest = arguments.split()
            if command == 'norvex_library':
                rest = rest[1:]  # the folder
            links.setdefault(target, set()).update(word for word in rest if word not in CMAKE_KEYWORDS)
    return links


def check_links(rows, uses, breaches):
    links = cmake_links()
    targets = {row.target for row in rows if row.target}
    by_name = {row.name: row for row in rows}
    for row in rows:
        if not row.target:
            continue
        if row.target not in links:
            breaches.append(f'{row.target}: the target of {row.name} is linked nowhere in CMake')
            continue
        wanted = {by_name[name].target for name in uses[row.name]} - {None}
        linked = closure(row.target, links) & targets
        for missing in sorted(wanted - linked):
            breaches.append(f'{row.target}: does not link {missing}, which {row.name} uses')
        for extra in sorted(linked - wanted):
            breaches.append(f'{row.target}: links {extra}, which {row.name} may not use')


def layer_line(rows):
    """The rows of src/ as chains: `a` <- `b` where b uses a first, then the further uses of each."""
    chains, further = [], []
    for row in rows:
        if row.folder.parent != pathlib.PurePosixPath('src') or not row.uses:
            continue
        first, *rest = row.uses
        if chains and chains[-1][-1] == first:
            chains[-1].append(row.name)
        else:
            chains.append([first, row.name])
        if rest:
            further.append(f'`{row.name}` also uses ' + ' and '.join(f'`{name}`' for name in rest))
    return '; '.join([' <- '.join(f'`{name}`' for name in chain) for chain in chains] + further)


def check_readme(rows, breaches):
    line = layer_line(rows)
    readme = ' '.join((root / 'README.md').read_text(encoding='utf-8').split())
    # Whole: after a colon and ended by a full stop, so that a row added or dropped at either end shows.
    if f': {line}.' not in readme:
        breaches.append(f'README.md: the layer line is not the table\'s: {line}')


def main():
    rows = read_table()
    names = {row.name for row in rows}
    breaches = [f'tools/layers.txt: {row.name} uses {name}, which has no row'
                for row in rows for name in row.uses if name not in names]
    if breaches:
        return breaches
    edges = {row.name: row.uses for row in rows}
    uses = {row.name: closure(row.name, edges) for row in rows}
    breaches += [f'tools/layers.txt: {name} uses itself through a cycle' for name in names if name in uses[name]]
    check_includes(rows, uses, breaches)
    check_links(rows, uses, breaches)
    check_readme(rows, breaches)
    return breaches


breaches = main()
for breach in breaches:
    print(breach)
sys.exit(1 if breaches else 0)
