#!/usr/bin/env python3
"""Writes src/unicode_tables.cpp from the Unicode Character Database of Debian's unicode-data package.

Run from the repository root: python3 tools/gen_unicode_tables.py
The output depends only on the data files, so regenerating from the same data gives the same file.
"""

import pathlib
import re
import sys

UCD = pathlib.Path("/usr/share/unicode")
OUTPUT = pathlib.Path(__file__).resolve().parent.parent / "src" / "unicode_tables.cpp"
COMMAND = "python3 tools/gen_unicode_tables.py"


def data_lines(name):
    """The fields of each data line of a UCD file, comments and blank lines dropped."""
    with open(UCD / name, encoding="utf-8") as f:
        for line in f:
            line = line.split("#", 1)[0].strip()
            if line:
                yield [field.strip() for field in line.split(";")]


def ucd_version():
    with open(UCD / "DerivedCoreProperties.txt", encoding="utf-8") as f:
        match = re.match(r"# DerivedCoreProperties-(\d+\.\d+\.\d+)\.txt", f.readline())
    if not match:
        sys.exit("cannot read the Unicode version from DerivedCoreProperties.txt")
    return match.group(1)


def simple_lower():
    """Code point -> UnicodeData field 13 (simple lowercase mapping), for the code points that have one."""
    mapping = {}
    for fields in data_lines("UnicodeData.txt"):
        if fields[13]:
            mapping[int(fields[0], 16)] = int(fields[13], 16)
    return mapping


def unconditional_full_lower(simple):
    """SpecialCasing entries without a condition whose lowercase differs from the simple mapping."""
    special = {}
    for fields in data_lines("SpecialCasing.txt"):
        if len(fields) > 4 and fields[4]:
            continue  # conditional (Final_Sigma, language-specific): never applied
        cp = int(fields[0], 16)
        lower = [int(x, 16) for x in fields[1].split()]
        if lower != [simple.get(cp, cp)]:
            special[cp] = lower
    return special


def property_ranges(name, prop):
    ranges = []
    for fields in data_lines(name):
        if fields[1] != prop:
            continue
        bounds = fields[0].split("..")
        ranges.append((int(bounds[0], 16), int(bounds[-1], 16)))
    ranges.sort()
    merged = []
    for first, last in ranges:
        if merged and first == merged[-1][1] + 1:
            merged[-1] = (merged[-1][0], last)
        else:
            merged.append((first, last))
    return merged


def case_runs(mapping):
    """Groups the mapping into runs of code points with a common stride (1 or 2) and a common delta.

    Each run covers consecutive keys of the sorted mapping, so the runs never overlap.
    """
    runs = []  # [first, count, stride, delta]
    for cp in sorted(mapping):
        delta = mapping[cp] - cp
        if runs:
            first, count, stride, run_delta = runs[-1]
            last = first + stride * (count - 1)
            if delta == run_delta and count < 0xFFFF:
                if count == 1 and cp - last in (1, 2):
                    runs[-1] = [first, 2, cp - last, delta]
                    continue
                if count > 1 and cp - last == stride:
                    runs[-1][1] += 1
                    continue
        runs.append([cp, 1, 1, delta])
    expanded = {first + stride * i: first + stride * i + delta
                for first, count, stride, delta in runs for i in range(count)}
    assert expanded == mapping
    return runs


def emit_ranges(out, name, ranges):
    out.append(f"constexpr Range k{name}[] = {{")
    out.extend(f"    {{0x{a:04X}, 0x{b:04X}}}," for a, b in ranges)
    out.append("};")
    out.append("")


def main():
    simple = simple_lower()
    special = unconditional_full_lower(simple)
    assert all(len(lower) <= 3 for lower in special.values())
    runs = case_runs(simple)
    properties = {
        "WhiteSpace": property_ranges("PropList.txt", "White_Space"),
        "Cased": property_ranges("DerivedCoreProperties.txt", "Cased"),
        "CaseIgnorable": property_ranges("DerivedCoreProperties.txt", "Case_Ignorable"),
    }

    out = [
        f"// Generated from Unicode {ucd_version()} data by `{COMMAND}`; do not edit.",
        '#include "unicode.hpp"',
        "",
        "namespace norvex::unicode::tables {",
        "",
        "namespace {",
        "",
        "constexpr CaseRun kSimpleLower[] = {",
    ]
    out.extend(f"    {{0x{first:04X}, {count}, {stride}, {delta}}}," for first, count, stride, delta in runs)
    out.append("};")
    out.append("")
    out.append("constexpr FullLower kFullLower[] = {")
    for cp, lower in sorted(special.items()):
        cps = ", ".join(f"0x{x:04X}" for x in lower)
        out.append(f"    {{0x{cp:04X}, {len(lower)}, {{{cps}}}}},")
    out.append("};")
    out.append("")
    for name, ranges in properties.items():
        emit_ranges(out, name, ranges)
    out.append("}  // namespace")
    out.append("")
    out.append("std::span<const CaseRun> simple_lower() { return kSimpleLower; }")
    out.append("std::span<const FullLower> full_lower() { return kFullLower; }")
    out.append("std::span<const Range> white_space() { return kWhiteSpace; }")
    out.append("std::span<const Range> cased() { return kCased; }")
    out.append("std::span<const Range> case_ignorable() { return kCaseIgnorable; }")
    out.append("")
    out.append("}  // namespace norvex::unicode::tables")
    OUTPUT.write_text("\n".join(out) + "\n", encoding="utf-8")


if __name__ == "__main__":
    main()
