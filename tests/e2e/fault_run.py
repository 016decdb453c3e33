# Shared by the end-to-end tests of collection under outside faults: a
# watcher of the daemon's top file that notes every tick's `timestamp` (and
# finds readings later than one interval plus a second after the one
# before), the simulated host's start and clean-up, and the report.
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import sim_host_e2e as sim_host  # noqa: E402

failures = []


def fail(msg):
    failures.append(msg)


class TopWatch:
    """Reads <root>/var/zel/kolvarenix_top.json every 0.2 s in a thread of
    its own and keeps each new `timestamp`."""

    def __init__(self, root):
        self.path = os.path.join(root, "var", "zel", "kolvarenix_top.json")
        self.stamps = []
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def start(self):
        self._thread.start()
        return self

    def stop(self):
        self._stop.set()
        self._thread.join(5)

    def _run(self):
        while not self._stop.is_set():
            try:
                with open(self.path) as f:
                    t = json.load(f)["timestamp"]
                if not self.stamps or t != self.stamps[-1]:
                    self.stamps.append(t)
            except (OSError, ValueError, KeyError):
                pass  # not written yet, or caught mid-replace
            time.sleep(0.2)

    def late_readings(self, interval, allowed=()):
        """The (before, after) pairs of readings more than interval + 1 s
        apart, leaving out those whose later reading is in `allowed`."""
        pairs = zip(self.stamps, self.stamps[1:])
        return [(a, b) for a, b in pairs if b - a > interval + 1 and b not in allowed]


class SimulatedHost:
    """A zelsim root with 6 accounts read every `interval` seconds into
    periods of `period`, the simulator running, and the daemon started by
    start(); finish() stops all and removes the root."""

    def __init__(self, prefix, interval, period):
        self.root = tempfile.mkdtemp(prefix=prefix)
        os.chmod(self.root, 0o755)
        self.env = sim_host.env_for(self.root)
        self.sim = None
        self.watch = None
        sim_host.zelsim(self.root, "init", "--accounts", "6", "--seed", "7", "--interval", str(interval),
                        "--aggregation-period", str(period), "--cpus", "4")

    def path(self, *parts):
        return os.path.join(self.root, *parts)

    def start(self):
        """Starts the simulator and the daemon and watches the top file;
        False (with the failure noted) when the daemon did not start."""
        self.sim = subprocess.Popen([sys.executable, sim_host.ZELSIM, "run", "--root", self.root], env=self.env,
                                    stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        time.sleep(1.0)
        started = subprocess.run([sim_host.SERVER, "start"], env=self.env, capture_output=True, text=True,
                                 timeout=60)
        if started.returncode != 0:
            fail("tessorim-server start exited %d: %s" % (started.returncode, started.stderr.strip()))
            return False
        self.watch = TopWatch(self.root).start()
        return True

    def stop(self):
        """Stops the daemon and the watch."""
        stop = subprocess.run([sim_host.SERVER, "stop"], env=self.env, capture_output=True, text=True, timeout=40)
        if stop.returncode != 0:
            fail("tessorim-server stop exited %d: %s" % (stop.returncode, stop.stderr.strip()))
        self.watch.stop()

    def log(self):
        with open(self.path("var", "log", "tessorim3.log"), errors="replace") as f:
            return f.read()

    def finish(self):
        if self.watch is not None:
            self.watch.stop()
        sim_host.stop_all(self.root, self.sim, self.env)
        if os.environ.get("TESSORIM_E2E_KEEP") == "1":
            print("kept " + self.root)
        else:
            shutil.rmtree(self.root, ignore_errors=True)

    def report(self):
        """0 when nothing failed; else 1 after the failures and the end of
        the daemon's log."""
        if failures:
            print("FAILED: %d mismatches" % len(failures))
            for f in failures:
                print("  " + f)
            log = self.path("var", "log", "tessorim3.log")
            if os.path.exists(log):
                print("--- daemon log (last lines)")
                with open(log, errors="replace") as f:
                    for line in f.read().splitlines()[-25:]:
                        print("  " + line[:240])
            return 1
        print("OK")
        return 0
