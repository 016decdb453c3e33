#!/usr/bin/env python3
"""The tree's layering rules, checked before the suite runs.

Each library folder stands on a floor; a source may include headers of its
own floor and of the floors below it, never of a floor above. The test,
benchmark, fuzz and stand-in folders stand on top of everything.

Only db/ names a database backend (`DbKind::...`): a library source outside
it asks the open pool's SqlDialect for the form it needs, so a form that
differs between the backends is written once. The tests and benchmarks
choose their backends and are not held to it.

Library code writes to a descriptor through core/files' write_all, never
with a raw write() of its own, except in the files named in WRITE_EXCEPTIONS.

  structure_check.py [--root DIR]

Prints each offending line as FILE:LINE: TEXT (the rule it breaks) and
exits 1 when there is any; exits 0 on a clean tree.
"""

import argparse
import os
import re
import sys

# The floors, lowest first. A folder not named here may include anything.
FLOORS = [
    ["core"],
    ["compat", "db"],
    ["plugins", "chart"],
    ["server", "cli"],
]

SOURCE_SUFFIXES = (".cpp", ".hpp", ".h", ".cc")
INCLUDE = re.compile(r'^\s*#\s*include\s+"([A-Za-z0-9_]+)/')


def floor_of(folder):
    for level, folders in enumerate(FLOORS):
        if folder in folders:
            return level
    return None


def sources(root):
    for top in sorted({f for floor in FLOORS for f in floor}):
        base = os.path.join(root, top)
        if not os.path.isdir(base):
            continue
        for dirpath, dirnames, filenames in os.walk(base):
            dirnames.sort()
            for name in sorted(filenames):
                if name.endswith(SOURCE_SUFFIXES):
                    yield top, os.path.join(dirpath, name)


def check(root):
    problems = []
    for top, path in sources(root):
        own = floor_of(top)
        rel = os.path.relpath(path, root)
        with open(path, encoding="utf-8", errors="replace") as f:
            for number, line in enumerate(f, 1):
                m = INCLUDE.match(line)
                if not m:
                    continue
                target = floor_of(m.group(1))
                if target is not None and target > own:
                    problems.append(f"{rel}:{number}: {line.strip()} "
                                    f"(an include of {m.group(1)}/ from {top}/ runs up a floor)")
    return problems


# Library sources outside db/ that may name a backend anyway, with the
# reason each one needs to: {"cli/x.cpp": "why"}.
DB_KIND_EXCEPTIONS = {}

DB_KIND = re.compile(r"\bDbKind\s*::|\busing\s+enum\s+DbKind\b")


def check_db_kind(root):
    problems = []
    for top, path in sources(root):
        rel = os.path.relpath(path, root)
        if top == "db" or rel in DB_KIND_EXCEPTIONS:
            continue
        with open(path, encoding="utf-8", errors="replace") as f:
            for number, line in enumerate(f, 1):
                if DB_KIND.search(line):
                    problems.append(f"{rel}:{number}: {line.strip()} "
                                    f"(a backend named outside db/: ask the pool's SqlDialect instead)")
    return problems


# Files that may call write() themselves, and why.
WRITE_EXCEPTIONS = {
    # The one whole-buffer writer everything else uses.
    "core/files.cpp",
    # Writes a non-blocking pipe under poll(), taking what fits each turn,
    # and wakes its own poll with one byte on a cancel pipe.
    "plugins/notifier/sendmail_pipe.cpp",
}
RAW_WRITE = re.compile(r"(?<![A-Za-z0-9_])::write\s*\(")


def raw_writes(root):
    problems = []
    for _, path in sources(root):
        rel = os.path.relpath(path, root)
        if rel in WRITE_EXCEPTIONS:
            continue
        with open(path, encoding="utf-8", errors="replace") as f:
            for number, line in enumerate(f, 1):
                if RAW_WRITE.search(line) and not line.lstrip().startswith("//"):
                    problems.append(f"{rel}:{number}: {line.strip()} "
                                    "(a raw write(): use write_all from core/files.hpp)")
    return problems


def main():
    parser = argparse.ArgumentParser(description="Checks the tree's layering rules.")
    parser.add_argument("--root", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
    args = parser.parse_args()
    root = os.path.abspath(args.root)
    problems = check(root) + check_db_kind(root) + raw_writes(root)
    for p in problems:
        print(p)
    if problems:
        print(f"structure check: {len(problems)} problem(s); the floors, lowest first: "
              + " | ".join(" ".join(f) for f in FLOORS), file=sys.stderr)
        return 1
    print("structure check: the includes keep to their floors, only db/ names a backend, "
          "and writes go through write_all")
    return 0


if __name__ == "__main__":
    sys.exit(main())
