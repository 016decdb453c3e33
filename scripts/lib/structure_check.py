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
with a raw write() of its own, except in the files named in WRITE_EXCEPTIONS,
and lets core/files' UniqueFd close what it owns, never a raw close() of its
own, except in the files named in CLOSE_EXCEPTIONS.

No function of library code is longer than FUNCTION_LINES_LIMIT lines, the
files in LONG_FUNCTION_EXCEPTIONS aside: a longer one is split into named
steps.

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

# The library folders, floors and the test stand-ins in testing/ alike.
LIBRARY = sorted({f for floor in FLOORS for f in floor} | {"testing"})

SOURCE_SUFFIXES = (".cpp", ".hpp", ".h", ".cc")
INCLUDE = re.compile(r'^\s*#\s*include\s+"([A-Za-z0-9_]+)/')


def floor_of(folder):
    for level, folders in enumerate(FLOORS):
        if folder in folders:
            return level
    return None


def sources(root, tops=None):
    for top in tops or sorted({f for floor in FLOORS for f in floor}):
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


def texts(root, tops, exceptions):
    """Each source below `tops` but those named in `exceptions`, as its
    path from the root and its text."""
    for _, path in sources(root, tops):
        rel = os.path.relpath(path, root)
        if rel not in exceptions:
            with open(path, encoding="utf-8", errors="replace") as f:
                yield rel, f.read()


def raw_calls(root, tops, pattern, exceptions, advice):
    """The lines of the sources below `tops` outside `exceptions` where
    `pattern` finds a call, comment lines aside."""
    problems = []
    for rel, text in texts(root, tops, exceptions):
        for number, line in enumerate(text.split("\n"), 1):
            if pattern.search(line) and not line.lstrip().startswith("//"):
                problems.append(f"{rel}:{number}: {line.strip()} ({advice})")
    return problems


def raw_writes(root):
    return raw_calls(root, None, RAW_WRITE, WRITE_EXCEPTIONS, "a raw write(): use write_all from core/files.hpp")


# Files that may close a descriptor with a raw close(), and why.
CLOSE_EXCEPTIONS = {
    # The one descriptor owner, and replace_file's close, which reports the
    # delayed write error close() can return.
    "core/files.cpp": "the descriptor owner and replace_file's checked close",
    # After dup2 onto the standard streams the daemon's /dev/null may itself
    # be one of them, and must then stay; otherwise its close is checked.
    "server/detach.cpp": "the daemon's checked close of /dev/null",
}
# close( with an argument, bare or as ::close(, not a member's close() nor a
# qualified Type::close( definition.
RAW_CLOSE = re.compile(r"(?:(?<![A-Za-z0-9_:])::|(?<![A-Za-z0-9_.>:~]))close\s*\(\s*[^)\s]")


def raw_closes(root):
    return raw_calls(root, LIBRARY, RAW_CLOSE, CLOSE_EXCEPTIONS,
                     "a raw close(): own the descriptor with UniqueFd from core/files.hpp")


FUNCTION_LINES_LIMIT = 100
# Files whose long functions are let be, and why.
LONG_FUNCTION_EXCEPTIONS = {
    # The line simplifier's removal pass, the one long function kept whole.
    "chart/simplify.cpp": "the SVG path simplifier",
}
# A line that opens a function body: at the start of the line (or a
# continued signature's last line, indented) and ending in "{".
FUNCTION_START = re.compile(r"^[A-Za-z_~].*\{\s*$")
SIGNATURE_END = re.compile(r"^\s+.*\)\s*(const)?\s*(noexcept)?\s*(override)?\s*\{\s*$")
NOT_A_FUNCTION = re.compile(r"^(namespace|struct|class|enum|union|extern|if|for|while|switch|template)\b")


def opens_function(lines, i):
    line = lines[i]
    starts = FUNCTION_START.match(line) or (
        SIGNATURE_END.match(line) and i > 0 and re.match(r"^[A-Za-z_]", lines[i - 1])
        and not lines[i - 1].rstrip().endswith(("{", ";", "}")))
    return bool(starts) and not NOT_A_FUNCTION.match(line) and "=" not in line.split("(")[0]


# Comments, string and character literals (raw strings included), whose
# braces are no code; a quote after a digit separates digits.
LITERAL = re.compile(r'//[^\n]*|/\*.*?\*/|R"([^()\\\s]{0,16})\(.*?\)\1"|"(?:\\.|[^"\\\n])*"'
                     r"|(?<![0-9A-Fa-f])'(?:\\.|[^'\\\n])*'", re.S)


def blank_literals(text):
    """The text with every comment and literal blanked, its lines kept."""
    return LITERAL.sub(lambda m: re.sub(r"[^\n]", " ", m.group(0)), text)


def long_functions(root):
    """The functions over the limit, found by their braces outside comments
    and literals: a heuristic that may miss a function written in an unusual
    layout."""
    found = []
    for rel, text in texts(root, LIBRARY, LONG_FUNCTION_EXCEPTIONS):
        original = text.split("\n")
        lines = blank_literals(text).split("\n")
        i = 0
        while i < len(lines):
            if opens_function(lines, i):
                depth, j = 0, i
                while j < len(lines):
                    depth += lines[j].count("{") - lines[j].count("}")
                    if depth <= 0 and j > i:
                        break
                    j += 1
                length = j - i + 1
                if length > FUNCTION_LINES_LIMIT:
                    found.append(f"{rel}:{i + 1}: {original[i].strip()[:90]} "
                                 f"({length} lines, over {FUNCTION_LINES_LIMIT}: split it into named steps)")
                i = j
            i += 1
    return found


def main():
    parser = argparse.ArgumentParser(description="Checks the tree's layering rules.")
    parser.add_argument("--root", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
    args = parser.parse_args()
    root = os.path.abspath(args.root)
    problems = check(root) + check_db_kind(root) + raw_writes(root) + raw_closes(root) + long_functions(root)
    for p in problems:
        print(p)
    if problems:
        print(f"structure check: {len(problems)} problem(s); the floors, lowest first: "
              + " | ".join(" ".join(f) for f in FLOORS), file=sys.stderr)
        return 1
    print("structure check: the includes keep to their floors, only db/ names a backend, "
          "writes and closes go through core/files, and no library function is over "
          f"{FUNCTION_LINES_LIMIT} lines")
    return 0


if __name__ == "__main__":
    sys.exit(main())
