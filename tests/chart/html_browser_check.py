#!/usr/bin/env python3
# Loads a chart page in headless Chromium with its script served from a
# loopback server and prints, as JSON, which chart areas hold a canvas and
# the console errors. Usage: html_browser_check.py PAGE SCRIPT CHROMIUM
import http.server
import json
import os
import re
import subprocess
import sys
import tempfile
import threading

page_path, script_path, chromium = sys.argv[1:4]
files = {"/page.html": (page_path, "text/html; charset=utf-8"),
         "/echarts.min.js": (script_path, "application/javascript")}


class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        entry = files.get(self.path)
        if entry is None:
            self.send_error(404)
            return
        with open(entry[0], "rb") as f:
            body = f.read()
        self.send_response(200)
        self.send_header("Content-Type", entry[1])
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
threading.Thread(target=server.serve_forever, daemon=True).start()
url = "http://127.0.0.1:%d/page.html" % server.server_address[1]

with tempfile.TemporaryDirectory() as profile:
    args = [chromium, "--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
            "--disable-background-networking", "--disable-component-update", "--disable-sync",
            "--user-data-dir=" + profile, "--enable-logging=stderr", "--v=0",
            "--virtual-time-budget=10000", "--dump-dom", url]
    if os.geteuid() == 0:
        args.insert(1, "--no-sandbox")
    run = subprocess.run(args, capture_output=True, text=True, timeout=120)
server.shutdown()

dom = run.stdout
areas = re.split(r'<div id="(chart_\d+)"', dom)
drawn = {}
for i in range(1, len(areas), 2):
    drawn[areas[i]] = "<canvas" in areas[i + 1].split('<div id="chart_')[0]
errors = [line for line in run.stderr.splitlines()
          if "CONSOLE" in line or "integrity" in line.lower() or "Uncaught" in line]
print(json.dumps({"status": run.returncode, "drawn": drawn, "errors": errors}))
