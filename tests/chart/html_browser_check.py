#!/usr/bin/env python3
# Loads a chart page in headless Chromium with its script served from a
# loopback server and prints, as JSON, which chart areas hold a canvas, the
# console errors, the milliseconds from the page's start to its load
# event, and per chart, from what the chart library drew: its plotting
# area, the boxes of the time labels it shows and the box of its slider.
# Usage: html_browser_check.py PAGE SCRIPT CHROMIUM
import http.server
import json
import os
import re
import subprocess
import sys
import tempfile
import threading
import time

page_path, script_path, chromium = sys.argv[1:4]
files = {"/page.html": (page_path, "text/html; charset=utf-8"),
         "/echarts.min.js": (script_path, "application/javascript")}


# Runs after the page's own scripts: reads each chart's drawn elements
# through the library and writes what it found into the page.
PROBE = b"""<script>
window.addEventListener('load', function() {
  var out = {ms: performance.now(), charts: {}};
  document.querySelectorAll('div[id^="chart_"]').forEach(function(div) {
    var chart = window.echarts && echarts.getInstanceByDom(div);
    if (!chart) return;
    var grid = chart.getModel().getComponent('grid', 0).coordinateSystem.getRect();
    var labels = [], slider = null;
    chart.getZr().storage.getDisplayList(true).forEach(function(el) {
      var box = el.getBoundingRect().clone();
      box.applyTransform(el.getComputedTransform());
      var rect = [box.x, box.y, box.width, box.height];
      // The time labels: the texts shown under the plotting area.
      if (el.type === 'tspan' && !el.ignore && !el.invisible && box.y >= grid.y + grid.height) {
        labels.push({text: el.style.text, box: rect});
      }
      // The slider's frame: the transparent rectangle the library draws.
      if (el.type === 'rect' && el.style && el.style.fill === 'rgba(47,69,84,0)' && !slider) slider = rect;
    });
    out.charts[div.id] = {labels: labels, slider: slider, grid: [grid.x, grid.y, grid.width, grid.height]};
  });
  var pre = document.createElement('pre');
  pre.id = 'probe';
  pre.textContent = JSON.stringify(out);
  document.body.appendChild(pre);
});
</script>
"""


class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        entry = files.get(self.path)
        if entry is None:
            self.send_error(404)
            return
        with open(entry[0], "rb") as f:
            body = f.read()
        if self.path == "/page.html":
            body = body.replace(b"</body>", PROBE + b"</body>")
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

# The page is read at its load event, when the chart library has drawn
# every panel. No virtual time budget: that ran the library's animation
# frames for ten page seconds, which on a loaded machine kept a renderer
# busy past the time-out.
with tempfile.TemporaryDirectory() as profile:
    args = [chromium, "--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
            "--disable-background-networking", "--disable-component-update", "--disable-sync",
            "--user-data-dir=" + profile, "--enable-logging=stderr", "--v=0",
            "--dump-dom", url]
    if os.geteuid() == 0:
        args.insert(1, "--no-sandbox")
    started = time.monotonic()
    run = subprocess.run(args, capture_output=True, text=True, timeout=120)
    wall_ms = (time.monotonic() - started) * 1000
server.shutdown()

dom = run.stdout
probe = re.search(r'<pre id="probe">(.*?)</pre>', dom, re.S)
found = {}
if probe:
    found = json.loads(probe.group(1).replace("&lt;", "<").replace("&gt;", ">").replace("&quot;", '"')
                       .replace("&amp;", "&"))
areas = re.split(r'<div id="(chart_\d+)"', dom)
drawn = {}
for i in range(1, len(areas), 2):
    drawn[areas[i]] = "<canvas" in areas[i + 1].split('<div id="chart_')[0]
errors = [line for line in run.stderr.splitlines()
          if "CONSOLE" in line or "integrity" in line.lower() or "Uncaught" in line]
print(json.dumps({"status": run.returncode, "drawn": drawn, "errors": errors, "probe": found,
                  "wall_ms": wall_ms}))
