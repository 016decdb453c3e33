#!/usr/bin/env python3
# The programs load libpq, MariaDB Connector/C, libcurl, GMime and OpenSSL
# when a PostgreSQL URL, a MySQL connection, a mail, a crash report or
# LiteSpeed's status account needs them, instead of linking them: with
# their TLS, directory, Kerberos and GLib libraries they cost every process
# megabytes of resident pages. A program that links one of them again fails
# here.
import os
import shutil
import subprocess
import sys

BUILD = os.path.abspath(os.environ.get("TESSORIM_BUILD_DIR") or os.path.join(os.path.dirname(__file__), "..", "..", "build"))
LOADED_ON_USE = ("libpq.so", "libcurl.so", "libgmime-", "libmariadb.so", "libssl.so", "libcrypto.so")


def needed(path):
    out = subprocess.run(["readelf", "-d", path], capture_output=True, text=True, check=True).stdout
    return [line.split("[", 1)[1].rstrip("]") for line in out.splitlines() if "(NEEDED)" in line]


def main():
    if shutil.which("readelf") is None:
        print("readelf is missing")
        return 1 if os.environ.get("CI") else 77
    bin_dir = os.path.join(BUILD, "bin")
    programs = sorted(os.listdir(bin_dir)) if os.path.isdir(bin_dir) else []
    if "tessorim-server" not in programs:
        print("no programs in %s" % bin_dir)
        return 1
    problems = []
    for name in programs:
        libs = needed(os.path.join(bin_dir, name))
        problems += ["%s links %s" % (name, lib) for lib in libs if lib.startswith(LOADED_ON_USE)]
    if problems:
        print("\n".join(problems))
        return 1
    print("client libraries: loaded on use by %d programs" % len(programs))
    return 0


if __name__ == "__main__":
    sys.exit(main())
