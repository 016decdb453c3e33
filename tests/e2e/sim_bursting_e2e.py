#!/usr/bin/env python3
# End-to-end run of limit bursting on a simulated host: zelsim plays the
# kernel for 20 accounts with the bursting files (zelsim init --bursting,
# the quota shortened to 8 s so the run stays short), tessorim-server
# collects every second. A busy account that wants more CPU than its
# normal limit must be bursted through the stand-in container library
# (CPU x2.0, I/O x1.5, shown in the next list zelsim publishes), use more
# CPU than its normal limit in the stored history, and be returned to its
# normal limits once its quota is spent; then `zelsim load` overloads the
# host and every bursted account must be returned to normal. The bursting
# events table must hold alternating Started and Stopped rows for it;
# zel-bursting-info must list its first burst with its start and end, and
# zel-bursting-cleanup with a cut just after that end must keep only its
# last event at or before the cut.
#
# Needs a simulated-host build. Exit status 0 on success, 1 with a list
# of failures. Nothing is left running; the scratch root is removed
# (TESSORIM_E2E_KEEP=1 keeps it).
import datetime
import json
import os
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import time

sys.dont_write_bytecode = True  # no cache files in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import sim_host_e2e as sim  # noqa: E402  (shared process helpers)

ACCOUNTS = 20
SEED = 7
CPUS = 16
QUOTA = 8
failures = []


def fail(msg):
    failures.append(msg)


def wait_for(what, seconds, check):
    """Polls check() every 0.2 s; its value, or None after `seconds`."""
    end = time.time() + seconds
    while time.time() < end:
        value = check()
        if value:
            return value
        time.sleep(0.2)
    fail("timed out after %d s waiting for %s" % (seconds, what))
    return None


def normal_limits(root):
    with open(os.path.join(root, "var", "run", "kolvarenix", "effective-normal-limits")) as f:
        return {int(k): v for k, v in json.load(f).items()}


def list_limits(root):
    """Container id -> (cpu limit, io limit) of the last published list."""
    out = {}
    with open(os.path.join(root, "proc", "zel", "list")) as f:
        for line in f.read().splitlines()[1:]:
            fields = [int(x) for x in line.split(",")]
            out[fields[1]] = (fields[2], fields[9])
    return out


def shorten_quota(root):
    path = os.path.join(root, "etc", "sysconfig", "tessorim.config", "ZelLimitsBurster.cfg")
    with open(path) as f:
        lines = [l for l in f.read().splitlines() if not l.startswith("bursting_quota_sec=")]
    with open(path, "w") as f:
        f.write("\n".join(lines + ["bursting_quota_sec=%d" % QUOTA, ""]))


def check_storage(root, busy, normal_cpu):
    db = sqlite3.connect(os.path.join(root, "var", "zel", "tessorim2.db"))
    kinds = [r[0] for r in db.execute(
        "SELECT event_type FROM tessorim2_bursting_events WHERE server_id = 'zelsim' AND zel_id = ? "
        "ORDER BY timestamp", (busy,))]
    if len(kinds) < 2 or kinds[0] != 1:
        fail("bursting events of %d: %s, expected Started then Stopped" % (busy, kinds))
    for a, b in zip(kinds, kinds[1:]):
        if a == b:
            fail("bursting events of %d do not alternate: %s" % (busy, kinds))
            break
    top = db.execute("SELECT MAX(cpu) FROM tessorim2_history WHERE id = ?", (busy,)).fetchone()[0]
    if top is None or top <= normal_cpu:
        fail("stored history of %d never shows more CPU than its normal limit %d: max %s" % (busy, normal_cpu, top))
    print("events of %d: %s; history max cpu %s (normal limit %d)" % (busy, kinds, top, normal_cpu))


def utc(ts):
    return datetime.datetime.fromtimestamp(ts, datetime.timezone.utc).strftime("%Y-%m-%d %H:%M:%S")


def check_history_tools(root, env, busy):
    """zel-bursting-info lists the account's first burst with its start and
    end; zel-bursting-cleanup with a cut just after that end keeps only the
    account's last event at or before the cut (and everything later)."""
    db = sqlite3.connect(os.path.join(root, "var", "zel", "tessorim2.db"))
    events = db.execute("SELECT timestamp, event_type FROM tessorim2_bursting_events WHERE zel_id = ? "
                        "ORDER BY timestamp", (busy,)).fetchall()
    db.close()
    if len(events) < 2 or events[0][1] != 1:
        return
    start, end = events[0][0], events[1][0]
    tool_env = dict(env, TZ="UTC")
    bindir = os.path.dirname(sim.SERVER)
    info = subprocess.run([os.path.join(bindir, "zel-bursting-info"), "--id", str(busy), "--from",
                           utc(start - 60), "--to", utc(events[-1][0] + 60)],
                          env=tool_env, capture_output=True, text=True, timeout=30)
    row = "│ %d ┆ %s.000000 ┆ %s.000000 │" % (busy, utc(start), utc(end))
    if info.returncode != 0 or row not in info.stdout.splitlines():
        fail("zel-bursting-info does not list %s: status %d, %s %s" % (row, info.returncode, info.stdout,
                                                                       info.stderr))
    cut = end + 1
    cleanup = subprocess.run([os.path.join(bindir, "zel-bursting-cleanup"), "--to", utc(cut)], env=tool_env,
                             capture_output=True, text=True, timeout=30)
    db = sqlite3.connect(os.path.join(root, "var", "zel", "tessorim2.db"))
    kept = [r[0] for r in db.execute("SELECT timestamp FROM tessorim2_bursting_events WHERE zel_id = ? AND "
                                     "timestamp <= ? ORDER BY timestamp", (busy, cut))]
    later = db.execute("SELECT COUNT(*) FROM tessorim2_bursting_events WHERE zel_id = ? AND timestamp > ?",
                       (busy, cut)).fetchone()[0]
    db.close()
    if cleanup.returncode != 0 or kept != [end] or later != len([e for e in events if e[0] > cut]):
        fail("zel-bursting-cleanup --to %s: status %d (%s), kept %s at or before the cut, expected [%d]"
             % (utc(cut), cleanup.returncode, cleanup.stderr.strip(), kept, end))
    print("zel-bursting-info lists %d from %s to %s; the cleanup kept its last event at or before the cut"
          % (busy, utc(start), utc(end)))


def main():
    for path in (sim.SERVER, sim.ZELSIM):
        if not os.path.exists(path):
            print("missing %s: build with scripts/build --simulated-host" % path)
            return 1
    root = tempfile.mkdtemp(prefix="tessorim-burst-e2e-")
    os.chmod(root, 0o755)
    env = sim.env_for(root)
    proc = None
    try:
        sim.zelsim(root, "init", "--accounts", str(ACCOUNTS), "--seed", str(SEED), "--interval", "1",
                   "--aggregation-period", "5", "--cpus", str(CPUS), "--bursting")
        shorten_quota(root)
        accounts = json.loads(sim.zelsim(root, "accounts"))["accounts"]
        busy = next(a["id"] for a in accounts if a["profile"] == "overlimit" and a["reseller"] == 0
                    and a["params"]["variant"] in (0, 3))
        normal = normal_limits(root)
        n = normal[busy]
        proc = subprocess.Popen([sys.executable, sim.ZELSIM, "run", "--root", root], env=env,
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        time.sleep(1.0)
        started = subprocess.run([sim.SERVER, "start"], env=env, capture_output=True, text=True, timeout=30)
        if started.returncode != 0:
            fail("tessorim-server start exited %d: %s" % (started.returncode, started.stderr.strip()))
            return report(root)
        pid_path = os.path.join(root, "var", "run", "tessorim.pid")
        wait_for("the daemon's pid file", 5, lambda: sim.read_pid(pid_path))
        daemon_pid = sim.read_pid(pid_path)

        raised = (int(n["cpu"] * 2.0), int(n["io"] * 1.5))
        if wait_for("account %d bursted to %s" % (busy, raised), 10,
                    lambda: list_limits(root).get(busy) == raised):
            print("account %d bursted: %s -> %s" % (busy, (n["cpu"], n["io"]), raised))
            if wait_for("account %d back to normal once its quota is spent" % busy, QUOTA + 8,
                        lambda: list_limits(root).get(busy) == (n["cpu"], n["io"])):
                print("account %d back to normal after its quota" % busy)

        # Overload the host: no account may stay bursted.
        now = list_limits(root)
        bursted = [cid for cid, l in normal.items() if now.get(cid, (l["cpu"], l["io"])) != (l["cpu"], l["io"])]
        if not bursted:
            fail("no account is bursted before the host is overloaded")
        print("bursted before the overload: %s" % bursted)
        sim.zelsim(root, "load", "--busy-cpus", str(CPUS))

        def none_bursted():
            now = list_limits(root)
            return all(now.get(cid, (l["cpu"], l["io"])) == (l["cpu"], l["io"]) for cid, l in normal.items())

        if wait_for("every account back to its normal limits under overload", 15, none_bursted):
            print("overloaded host: every account at its normal limits")

        stopped = subprocess.run([sim.SERVER, "stop"], env=env, capture_output=True, text=True, timeout=40)
        if stopped.returncode != 0:
            fail("tessorim-server stop exited %d: %s" % (stopped.returncode, stopped.stderr.strip()))
        wait_for("the daemon to exit", 5, lambda: not sim.alive(daemon_pid))
        proc.terminate()
        proc.wait(10)
        left = sim.processes_under(root)
        if left:
            fail("processes left running on the simulated root: %s" % left)
        with open(os.path.join(root, "var", "log", "tessorim3.log"), errors="replace") as f:
            log = f.read()
        if "Bursting enabled — quota: %ds, window: 60s, cpu_mult: 2, io_mult: 1.5" % QUOTA not in log:
            fail("the daemon log does not say bursting is enabled")
        # Every event the daemon produced is stored, the last ones by the
        # write at stop.
        produced = sum(int(line.split("count=")[1].split()[0]) for line in log.splitlines()
                       if "Burster: produced events" in line and "count=" in line)
        db = sqlite3.connect(os.path.join(root, "var", "zel", "tessorim2.db"))
        stored = db.execute("SELECT COUNT(*) FROM tessorim2_bursting_events").fetchone()[0]
        if produced == 0 or stored != produced:
            fail("the daemon produced %d bursting events but %d are stored" % (produced, stored))
        check_storage(root, busy, n["cpu"])
        check_history_tools(root, env, busy)
        return report(root)
    finally:
        sim.stop_all(root, proc, env)
        if os.environ.get("TESSORIM_E2E_KEEP") == "1":
            print("kept " + root)
        else:
            shutil.rmtree(root, ignore_errors=True)


def report(root):
    if failures:
        print("FAILED: %d problems" % len(failures))
        for f in failures:
            print("  " + f)
        log = os.path.join(root, "var", "log", "tessorim3.log")
        if os.path.exists(log):
            print("--- daemon log (burster lines)")
            with open(log, errors="replace") as f:
                lines = [l for l in f.read().splitlines() if "urst" in l or "ZEL" in l]
            for line in lines[-25:]:
                print("  " + line[:240])
        return 1
    print("OK")
    return 0


if __name__ == "__main__":
    sys.exit(main())
