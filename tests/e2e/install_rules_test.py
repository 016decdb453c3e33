#!/usr/bin/env python3
# The install rules: `cmake --install` of this build into a staging folder
# (DESTDIR) creates the external plugins folder the daemon looks in, empty,
# owned by the installing user (root on a real install) and mode 0755.
import os
import shutil
import stat
import subprocess
import sys
import tempfile

BUILD = os.path.abspath(os.environ.get("TESSORIM_BUILD_DIR") or os.path.join(os.path.dirname(__file__), "..", "..", "build"))


def main():
    stage = tempfile.mkdtemp(prefix="tessorim-install-test-")
    try:
        done = subprocess.run(["cmake", "--install", BUILD], env=dict(os.environ, DESTDIR=stage),
                              capture_output=True, text=True, timeout=120)
        if done.returncode != 0:
            print("cmake --install failed:\n" + done.stdout + done.stderr)
            return 1
        plugins = os.path.join(stage, "usr", "share", "tessorim", "plugins")
        problems = []
        if not os.path.isdir(plugins):
            problems.append("no folder %s" % plugins)
        else:
            st = os.lstat(plugins)
            if stat.S_IMODE(st.st_mode) != 0o755:
                problems.append("mode %o, not 755" % stat.S_IMODE(st.st_mode))
            if st.st_uid != os.geteuid():
                problems.append("owned by uid %d, not the installing user %d" % (st.st_uid, os.geteuid()))
            if os.listdir(plugins):
                problems.append("not empty: %s" % os.listdir(plugins))
        if problems:
            print("plugins folder: " + "; ".join(problems))
            return 1
        print("install rules: ok")
        return 0
    finally:
        shutil.rmtree(stage, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
