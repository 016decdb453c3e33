#!/usr/bin/env python3
# Two fetches of the chart script into one empty cache at once, a reader
# polling the cached file beside them: both end well, and the reader only
# ever meets the whole file with the pinned digest. Skipped (77) where the script
# cannot be fetched outside CI, as the fetch itself reports.
# Usage: fetch_chart_script_test.py FETCH_SCRIPT HEADER
import base64
import hashlib
import os
import re
import subprocess
import sys
import tempfile

fetch, header = sys.argv[1:3]


def digest_of(data):
    return "sha384-" + base64.b64encode(hashlib.sha384(data).digest()).decode()


pinned = re.search(r'"(sha384-[A-Za-z0-9+/=]{64})"', open(header, encoding="utf-8").read()).group(1)
with tempfile.TemporaryDirectory() as cache:
    target = os.path.join(cache, "chart-script", "echarts.min.js")
    runs = [subprocess.Popen([sys.executable, fetch, header, target], stderr=subprocess.PIPE, text=True)
            for _ in range(2)]
    # A reader beside them: whenever the file is there, it is whole.
    seen_partial = False
    while any(run.poll() is None for run in runs):
        try:
            with open(target, "rb") as f:
                data = f.read()
            seen_partial = seen_partial or digest_of(data) != pinned
        except OSError:
            pass
    codes = [run.wait(timeout=280) for run in runs]
    errors = [run.stderr.read() for run in runs]
    if 77 in codes:
        print("skipped: " + " ".join(errors))
        sys.exit(77)
    if seen_partial:
        print("a reader met a half-written script")
        sys.exit(1)
    if codes != [0, 0]:
        print("the fetches ended with %s: %s" % (codes, " ".join(errors)))
        sys.exit(1)
    with open(target, "rb") as f:
        digest = digest_of(f.read())
    if digest != pinned:
        print("the cached script's digest %s is not the pinned %s" % (digest, pinned))
        sys.exit(1)
    leftovers = sorted(set(os.listdir(os.path.dirname(target))) - {"echarts.min.js", ".fetch.lock"})
    if leftovers:
        print("the fetches left %s behind" % leftovers)
        sys.exit(1)
