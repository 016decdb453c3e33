#!/usr/bin/env python3
"""The structure check: a planted include that runs up a floor fails it and
is named; includes of the same floor and of lower floors pass; a backend
named in a library source outside db/ fails it, one named inside db/, in a
test or in a listed exception passes; a raw write() outside the named
exceptions fails it, a member named write, a comment and the exceptions
pass; a raw close() in library code or testing/ fails it, a member's close,
a qualified close() definition, a comment and the exceptions pass; a
function over the limit in library code fails it and is named, one in the
exempt simplifier, in tests/ or under the limit does not; the source tree itself passes."""

import importlib.util
import os
import subprocess
import sys
import tempfile

SOURCE = os.environ.get("TESSORIM_SOURCE_DIR") or os.path.join(os.path.dirname(__file__), "..", "..")
CHECK = os.path.join(SOURCE, "scripts", "lib", "structure_check.py")


def run(root):
    return subprocess.run([sys.executable, CHECK, "--root", root], capture_output=True, text=True, timeout=120)


def plant(root, files):
    for rel, text in files.items():
        path = os.path.join(root, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(text)


def main():
    failures = []
    cases = [
        # (files, the offending file:line the check must name, or None)
        ({"core/a.hpp": '#include <vector>\n#include "cli/tool.hpp"\n'}, "core/a.hpp:2"),
        ({"db/engine/x.cpp": '#include "core/log.hpp"\n#include "plugins/p.hpp"\n'}, "db/engine/x.cpp:2"),
        ({"chart/c.hpp": '  #  include "server/s.hpp"\n'}, "chart/c.hpp:1"),
        ({"cli/t.cpp": '#include "chart/c.hpp"\n#include "db/d.hpp"\n#include "server/s.hpp"\n',
          "plugins/p.cpp": '#include "chart/c.hpp"\n#include "compat/k.hpp"\n',
          "tests/t.cpp": '#include "cli/t.hpp"\n'}, None),
        ({"cli/r.cpp": 'void f() {}\nconst auto ph = kind == DbKind::Postgresql ? "$1" : "?";\n'}, "cli/r.cpp:2"),
        ({"plugins/q.cpp": "int x;\n\nint y = k == tessorim::DbKind :: Mysql;\n"}, "plugins/q.cpp:3"),
        ({"server/s.cpp": "using enum DbKind;\n"}, "server/s.cpp:1"),
        ({"db/engine/d.cpp": "if (kind_ == DbKind::Sqlite) return 1;\n",
          "tests/t.cpp": "ScratchDb db(DbKind::Sqlite);\n",
          "bench/b.cpp": "connect_pool_url(DbKind::Sqlite, path);\n",
          "cli/ok.cpp": "DbKind kind = pool.kind();\nSqlDialect d(kind);\n"}, None),
        ({"plugins/w.cpp": 'int f(int fd) {\n  return ::write(fd, "x", 1);\n}\n'}, "plugins/w.cpp:2"),
        ({"cli/w.cpp": 'void g() { (void)!::write (2, "x", 1); }\n'}, "cli/w.cpp:1"),
        ({"core/files.cpp": 'long w(int fd) { return ::write(fd, "", 0); }\n',
          "plugins/notifier/sendmail_pipe.cpp": 'long w(int fd) { return ::write(fd, "", 0); }\n',
          "plugins/savers/s.cpp": 'Status DbSaver::write(const Period& p) { return {}; }\n// ::write( in a comment\n',
          "tests/t.cpp": 'long w(int fd) { return ::write(fd, "", 0); }\n'}, None),
        ({"plugins/c.cpp": 'void f(int fd) {\n  if (fd >= 0) ::close(fd);\n}\n'}, "plugins/c.cpp:2"),
        ({"db/m/l.cpp": "Lock::~Lock() {\n  flock(fd_, LOCK_UN);\n  close(fd_);\n}\n"}, "db/m/l.cpp:3"),
        ({"testing/s.cpp": "int x;\nvoid g(int p[2]) { ::close (p[0]); }\n"}, "testing/s.cpp:2"),
        ({"core/files.cpp": "void UniqueFd::reset(int fd) { ::close(fd_); }\n",
          "server/detach.cpp": "if (devnull > 2 && ::close(devnull) != 0) return;\n",
          "db/engine/p.cpp": "void ConnectionPool::close() {}\nvoid Pool::close(int how) {}\n",
          "server/s.cpp": "void close();\nclose();\nfile.close(true);\npool->close(now);\nchannel.close_sender();\n",
          "plugins/h.cpp": "// ::close(fd) in a comment\nfd.reset();\n",
          "tests/t.cpp": "::close(fd);\n"}, None),
    ]
    for files, offender in cases:
        with tempfile.TemporaryDirectory() as root:
            plant(root, files)
            r = run(root)
            if offender is None:
                if r.returncode != 0:
                    failures.append(f"clean tree {sorted(files)} failed: {r.stdout}{r.stderr}")
            elif r.returncode != 1 or offender not in r.stdout:
                failures.append(f"planted violation {offender} not reported (exit {r.returncode}): {r.stdout}{r.stderr}")
    # A listed exception is passed over; the same line elsewhere is not.
    found = importlib.util.spec_from_file_location("structure_check", CHECK)
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    module.DB_KIND_EXCEPTIONS = {"cli/listed.cpp": "planted by the test"}
    with tempfile.TemporaryDirectory() as root:
        line = "auto k = DbKind::Mysql;\n"
        plant(root, {"cli/listed.cpp": line, "cli/other.cpp": line})
        found = module.check_db_kind(root)
        if len(found) != 1 or not found[0].startswith("cli/other.cpp:1:"):
            failures.append(f"the exception list is not applied by file: {found}")
    # Long functions: the one over the limit in library code fails the check.
    def function(name, body_lines):
        return f"int {name}(int x) {{\n" + "  x += 1;\n" * body_lines + "  return x;\n}\n"
    long_files = {"core/long.cpp": "#include <x>\n\n" + function("too_long", 100) + function("short_one", 50),
                  "chart/simplify.cpp": function("kept_whole", 150),
                  # Braces in literals and comments are no code: the short
                  # function ends at its own brace, not 120 lines later.
                  "core/braces.cpp": "bool opens(char c) {\n  if (c == '{') return true;  // {\n"
                                     "  return std::string_view(R\"({\n{)\") == \"{\" /* { */;\n}\n"
                                     + function("first", 60) + function("second", 60) + "} '}'\n",
                  "tests/long_test.cpp": function("test_body", 150)}
    with tempfile.TemporaryDirectory() as root:
        plant(root, long_files)
        r = run(root)
        named = [l for l in r.stdout.splitlines() if "lines, over" in l]
        if (r.returncode != 1 or len(named) != 1 or not named[0].startswith("core/long.cpp:3:")
                or "(103 lines" not in named[0]):
            failures.append(f"long functions not failed as the one named (exit {r.returncode}): {r.stdout}")
    r = run(SOURCE)
    if r.returncode != 0:
        failures.append(f"the source tree breaks its floors:\n{r.stdout}{r.stderr}")
    for f in failures:
        print(f)
    print(f"structure check test: {len(failures)} of {len(cases) + 3} cases wrong")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
