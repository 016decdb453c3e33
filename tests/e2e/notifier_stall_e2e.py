#!/usr/bin/env python3
# The daemon keeps its schedule while its mail stalls: zelsim with
# notifications on (intervals of 10 s, daemon interval 1 s), the SMTP peer
# on port 25 in `stalling` mode (it never answers, so each message waits
# out the 60-s SMTP time-out) and the sendmail stand-in hanging (another
# 60 s), inside a private network namespace. Over the whole run every
# reading must come one interval after the one before (the top file's
# `timestamp` never jumps by more than the interval plus a second) and
# every aggregation period must be stored. Part-way the peer is switched
# to `store` mode: the mails the run hands it afterwards must arrive.
# Then the peer stalls again and the daemon is stopped while a run waits
# on it: the daemon must exit within the notifier's stop bound, remove its
# PID file and leave whole state files.
#
# The mail time-outs are the system's own 60 s (no setting shortens them),
# so the run takes about two and a half minutes. Needs root (for the
# namespace) and a simulated-host build. Exit status 0 on success, 77 when
# it cannot run here, 1 with the mismatches.
import json
import os
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import notifier_e2e as ne  # noqa: E402
import sim_host_e2e as sim  # noqa: E402

INTERVAL = 1
PERIOD = 5
# The first mail is due on the run about 10 s in; its SMTP exchange then
# stalls until about 70 s. The switch comes after that, while the run waits
# on the hanging sendmail, so both halves of a stalled delivery happen.
SWITCH_AT = 75
# The run gives up the hanging sendmail about 130 s in and then hands its
# next mails to the peer.
MAILS_BY = 190
# The notifier's stop bound (10 s), its grace for the abandoned delivery
# (2 s), the tick in progress and the rest of the shutdown.
STOP_WITHIN = 16
failures = []


def fail(msg):
    failures.append(msg)


class Peer:
    """The SMTP stand-in on port 25 in one mode; restarted to change it."""

    def __init__(self, root):
        self.root = root
        self.proc = None
        self.count = 0

    def start(self, mode):
        self.stop()
        self.count += 1
        port_file = os.path.join(self.root, "peer-%d.port" % self.count)
        self.store = os.path.join(self.root, "peer-mail-%d" % self.count)
        self.proc = subprocess.Popen([os.path.join(sim.TESTING, "smtp", "smtp-peer"), "--dir", self.store,
                                      "--port-file", port_file, "--port", "25", "--mode", mode])
        for _ in range(500):
            if os.path.exists(port_file):
                return True
            time.sleep(0.02)
        fail("the SMTP peer did not start in %s mode" % mode)
        return False

    def stop(self):
        if self.proc is not None:
            self.proc.terminate()
            self.proc.wait(10)
            self.proc = None

    def mails(self):
        n = 0
        while os.path.exists(os.path.join(self.store, "%d.json" % (n + 1))):
            n += 1
        return n


def delivery_waiting(root):
    """Whether a mail waits on the stalling peer (an established connection
    to port 25 in this namespace) or on the hanging sendmail (a live one)."""
    with open("/proc/net/tcp") as f:
        for line in f.readlines()[1:]:
            fields = line.split()
            if fields[1].endswith(":0019") and fields[3] == "01":
                return True
    calls = os.path.join(root, "fake-sendmail", "calls")
    for call in os.listdir(calls) if os.path.isdir(calls) else []:
        try:
            with open(os.path.join(calls, call, "pids")) as f:
                pids = [int(p) for p in f.read().split()]
        except (OSError, ValueError):
            continue
        if pids and sim.alive(pids[0]):
            return True
    return False


class Readings:
    """The top file's timestamps as the daemon rewrites it each tick."""

    def __init__(self, root):
        self.path = os.path.join(root, "var", "zel", "kolvarenix_top.json")
        self.seen = []

    def poll(self):
        try:
            with open(self.path) as f:
                stamp = json.load(f)["timestamp"]
        except (OSError, ValueError, KeyError):
            return
        if not self.seen or stamp != self.seen[-1]:
            self.seen.append(stamp)

    def watch(self, seconds, until=None):
        end = time.time() + seconds
        while time.time() < end:
            self.poll()
            if until is not None and until():
                return True
            time.sleep(0.2)
        return False

    def check(self):
        if len(self.seen) < 10:
            fail("only %d readings seen" % len(self.seen))
            return
        jumps = [(a, b) for a, b in zip(self.seen, self.seen[1:]) if b - a > INTERVAL + 1 or b <= a]
        if jumps:
            fail("readings off schedule (from, to): %s" % jumps[:10])
        print("%d readings from %d to %d" % (len(self.seen), self.seen[0], self.seen[-1]))


def check_periods(root, last_reading):
    db = sqlite3.connect(os.path.join(root, "var", "zel", "tessorim2.db"))
    created = [r[0] for r in db.execute("SELECT DISTINCT created FROM tessorim2_history ORDER BY created")]
    if len(created) < 3:
        fail("only %d periods stored" % len(created))
        return
    gaps = sim.period_gaps(created, PERIOD)
    if gaps:
        fail("periods missing between (from, to): %s" % gaps[:10])
    if last_reading - created[-1] > 2 * PERIOD:
        fail("the last period stored closed at %d, the last reading was %d" % (created[-1], last_reading))
    print("%d periods from %d to %d" % (len(created), created[0], created[-1]))


def check_state_files(root):
    var = os.path.join(root, "var", "zel")
    try:
        with open(os.path.join(var, "statsnotifier_last.ts")) as f:
            float(f.read().strip())
        with open(os.path.join(var, "statsnotifier_timestamps.json")) as f:
            stamps = json.load(f)
        if set(stamps) != {"users", "resellers"}:
            fail("state file keys: %s" % sorted(stamps))
    except (OSError, ValueError) as e:
        fail("state files not whole: %s" % e)


def stop_during_stalled_run(root, env, peer, readings):
    if not peer.start("stalling"):
        return
    # The next administrator mail is due within 10 s; wait until a
    # delivery hangs (on the peer, or on sendmail when the switch cut an
    # exchange short).
    if not readings.watch(40, until=lambda: delivery_waiting(root)):
        fail("no run waited on the stalling peer or sendmail within 40 s")
        return
    pid_path = os.path.join(root, "var", "run", "tessorim.pid")
    started = time.time()
    stopped = subprocess.run([sim.SERVER, "stop"], env=env, capture_output=True, text=True, timeout=60)
    took = time.time() - started
    if stopped.returncode != 0:
        fail("tessorim-server stop exited %d: %s" % (stopped.returncode, stopped.stderr.strip()))
    if took > STOP_WITHIN:
        fail("the daemon took %.1f s to stop (bound %d s)" % (took, STOP_WITHIN))
    if os.path.exists(pid_path):
        fail("the PID file is still there after stop")
    with open(os.path.join(root, "var", "log", "tessorim3.log")) as f:
        log = f.read()
    if "StatsNotifier: run still in progress at shutdown; abandoned" not in log:
        fail("no abandon warning in the daemon's log")
    check_state_files(root)
    print("stopped in %.1f s during a stalled run" % took)


def run():
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    for path in (sim.SERVER, sim.ZELSIM):
        if not os.path.exists(path):
            print("missing %s: build with scripts/build --simulated-host" % path)
            return 1
    root = tempfile.mkdtemp(prefix="tessorim-notifier-stall-e2e-")
    os.chmod(root, 0o755)
    env = sim.env_for(root)
    simulator = None
    peer = Peer(root)
    try:
        sim.zelsim(root, "init", "--accounts", "20", "--seed", "7", "--interval", str(INTERVAL),
                   "--aggregation-period", str(PERIOD), "--cpus", "4", "--notifications")
        os.makedirs(os.path.join(root, "fake-sendmail"), exist_ok=True)
        with open(os.path.join(root, "fake-sendmail", "mode"), "w") as f:
            f.write("hang\n")
        if not peer.start("stalling"):
            return 1
        simulator = subprocess.Popen([sys.executable, sim.ZELSIM, "run", "--root", root], env=env,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        started = subprocess.run([sim.SERVER, "start"], env=env, capture_output=True, text=True, timeout=30)
        if started.returncode != 0:
            fail("tessorim-server start exited %d: %s" % (started.returncode, started.stderr.strip()))
            return 1
        began = time.time()
        readings = Readings(root)
        readings.watch(SWITCH_AT)
        calls = os.path.join(root, "fake-sendmail", "calls")
        if not os.path.isdir(calls) or not os.listdir(calls):
            fail("no delivery reached the hanging sendmail before the switch")
        peer.start("store")
        if not readings.watch(MAILS_BY - (time.time() - began), until=lambda: peer.mails() >= 2):
            fail("the peer in store mode holds %d mails %d s in" % (peer.mails(), MAILS_BY))
        print("%d mails accepted after the switch" % peer.mails())
        readings.check()
        check_periods(root, readings.seen[-1] if readings.seen else 0)
        stop_during_stalled_run(root, env, peer, readings)
    finally:
        sim.stop_all(root, simulator, env)
        peer.stop()
        for f in failures:
            print("FAIL:", f)
        if failures and os.environ.get("TESSORIM_E2E_KEEP"):
            print("kept", root)
        else:
            shutil.rmtree(root, ignore_errors=True)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(run() if os.environ.get(ne.INSIDE) else ne.enter_namespace(__file__))
