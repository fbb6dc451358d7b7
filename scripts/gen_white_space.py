#!/usr/bin/env python3
"""Prints the White_Space range table of src/util/utf8.cpp from the Unicode PropList.txt.

Usage: scripts/gen_white_space.py PropList.txt
PropList.txt is the Unicode Character Database file (https://www.unicode.org/Public/UCD/latest/ucd/PropList.txt;
Debian ships it in the unicode-data package as /usr/share/unicode/PropList.txt).
"""
import sys


def main(path):
    ranges = []
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.split("#", 1)[0].strip()
            if not line:
                continue
            cps, prop = (part.strip() for part in line.split(";"))
            if prop != "White_Space":
                continue
            lo, _, hi = cps.partition("..")
            ranges.append((int(lo, 16), int(hi or lo, 16)))
    ranges.sort()
    merged = []
    for lo, hi in ranges:
        if merged and lo == merged[-1][1] + 1:
            merged[-1] = (merged[-1][0], hi)
        else:
            merged.append((lo, hi))
    count = sum(hi - lo + 1 for lo, hi in merged)
    print(f"// {count} code points with the White_Space property, as ranges.")
    print("constexpr WhiteSpaceRange kWhiteSpace[] = {")
    for lo, hi in merged:
        print(f"    {{0x{lo:04X}, 0x{hi:04X}}},")
    print("};")


if __name__ == "__main__":
    main(sys.argv[1])
