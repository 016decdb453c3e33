#!/usr/bin/env python3
# Fetches the chart script the HTML pages load, once, into one cache that
# every browser test reads: the package through npm, its minified build
# checked against the subresource-integrity digest the page pins, then
# renamed into place, so a reader never sees a half-written file. Runs
# beside copies of itself (a lock orders them). Usage:
#   fetch_chart_script.py HEADER CACHE_FILE
# HEADER is the source that pins the script's address and digest. Exits 0
# when the cached file holds the pinned digest; when it cannot be fetched,
# 1 under CI (env CI set) and 77 (skipped) elsewhere.
import base64
import fcntl
import hashlib
import os
import re
import subprocess
import sys
import tarfile
import tempfile

header, cache_file = sys.argv[1:3]
SKIPPED = 77


def give_up(message):
    print("fetch_chart_script: " + message, file=sys.stderr)
    sys.exit(1 if os.environ.get("CI") else SKIPPED)


with open(header, encoding="utf-8") as f:
    text = f.read()
package = re.search(r'/npm/(echarts@[0-9.]+)/dist/echarts\.min\.js"', text)
pinned = re.search(r'"(sha384-[A-Za-z0-9+/=]{64})"', text)
if not package or not pinned:
    print("fetch_chart_script: no script address or digest in " + header, file=sys.stderr)
    sys.exit(1)


def digest_of(data):
    return "sha384-" + base64.b64encode(hashlib.sha384(data).digest()).decode()


def cached_is_good():
    try:
        with open(cache_file, "rb") as f:
            return digest_of(f.read()) == pinned.group(1)
    except OSError:
        return False


folder = os.path.dirname(os.path.abspath(cache_file))
os.makedirs(folder, exist_ok=True)
with open(os.path.join(folder, ".fetch.lock"), "w") as lock:
    fcntl.flock(lock, fcntl.LOCK_EX)
    if cached_is_good():
        sys.exit(0)
    with tempfile.TemporaryDirectory(dir=folder) as work:
        try:
            run = subprocess.run(["npm", "pack", "--silent", "--cache", os.path.join(work, "npm-cache"),
                                  package.group(1)], cwd=work, capture_output=True, text=True, timeout=240)
        except (OSError, subprocess.TimeoutExpired) as e:
            give_up("npm could not run: %s" % e)
        tgz = [name for name in os.listdir(work) if name.endswith(".tgz")]
        if run.returncode != 0 or len(tgz) != 1:
            give_up("npm could not fetch %s: %s" % (package.group(1), run.stderr.strip()[-400:]))
        with tarfile.open(os.path.join(work, tgz[0])) as archive:
            try:
                data = archive.extractfile("package/dist/echarts.min.js").read()
            except (KeyError, AttributeError):
                give_up("the package holds no dist/echarts.min.js")
        if digest_of(data) != pinned.group(1):
            print("fetch_chart_script: the fetched script's digest %s is not the pinned %s"
                  % (digest_of(data), pinned.group(1)), file=sys.stderr)
            sys.exit(1)
        partial = os.path.join(work, "echarts.min.js")
        with open(partial, "wb") as f:
            f.write(data)
        os.replace(partial, cache_file)
