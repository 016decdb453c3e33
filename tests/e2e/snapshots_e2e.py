#!/usr/bin/env python3
# Incident snapshots end to end on a simulated host (about 20 s): zelsim
# plays 8 accounts, tessorim-server runs a snapshot pass every 5 s for
# about 16 s and is stopped; then an account pushed over its limits must
# have an open incident with a rising snapshot count and snapshot files
# naming its faults and the process lister's processes, an idle account
# none, and nothing may be left running.
import json
import os
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import time
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_setup as setup  # noqa: E402
import sim_host_e2e as sim_host  # noqa: E402

SERVER = sim_host.SERVER
ZELSIM = sim_host.ZELSIM
ACCOUNTS = 8
RUN_SECONDS = 16

failures = []
# A check that could not run here: the run is then reported as skipped
# (failed under CI), not passed.
not_run = []


def fail(msg):
    failures.append(msg)


def check(root, accounts):
    over = [a for a in accounts if a["profile"] == "overlimit"]
    idle = [a for a in accounts if a["profile"] == "idle"]
    if not over or not idle:
        fail("the simulated host lacks an overlimit or an idle account")
        return
    db = sqlite3.connect(os.path.join(root, "var", "zel", "tessorim2.db"))
    snapshots = os.path.join(root, "var", "zel", "snapshots")
    for a in over:
        uid = a["id"]
        rows = db.execute("SELECT incident_start_time, incident_end_time, dump_time, snapshot_count "
                          "FROM tessorim2_incident WHERE uid = ? AND server_id = 'zelsim'", (uid,)).fetchall()
        if len(rows) != 1 or rows[0][1] is not None or rows[0][3] < 2:
            fail("account %d: expected one open incident counted at least twice, found %s" % (uid, rows))
        folder = os.path.join(snapshots, str(uid))
        names = sorted(os.listdir(folder)) if os.path.isdir(folder) else []
        files = [n for n in names if n.endswith(".snapshot")]
        if len(files) < 2:
            fail("account %d: expected at least 2 snapshot files, found %s" % (uid, names))
            continue
        with open(os.path.join(folder, files[-1]), "rb") as f:
            record = json.loads(zlib.decompress(f.read()))
        if record.get("uid") != uid or str(record.get("dump_time")) + ".snapshot" != files[-1]:
            fail("account %d: snapshot %s names uid %s, dump_time %s" % (uid, files[-1], record.get("uid"),
                                                                          record.get("dump_time")))
        faults = record.get("snap_faults", {})
        if not faults or any(not k.endswith("_fault") or v < 1 for k, v in faults.items()):
            fail("account %d: snap_faults %s" % (uid, faults))
        if not record.get("snap_proc"):
            fail("account %d: no processes of the process lister in %s" % (uid, files[-1]))
        mode = os.stat(os.path.join(folder, files[-1])).st_mode & 0o7777
        if mode != 0o400:
            fail("account %d: snapshot mode %o" % (uid, mode))
    for a in idle:
        uid = a["id"]
        n = db.execute("SELECT COUNT(*) FROM tessorim2_incident WHERE uid = ?", (uid,)).fetchone()[0]
        if n != 0 or os.path.exists(os.path.join(snapshots, str(uid))):
            fail("idle account %d has %d incidents or a snapshot folder" % (uid, n))


def check_refused_without_random(root, env):
    """A host whose /dev/urandom gives no bytes: the daemon must not start.
    Needs a private mount namespace (root); not run without one."""
    probe = subprocess.run(["unshare", "--mount", "--propagation", "private", "true"], capture_output=True)
    if probe.returncode != 0:
        not_run.append("the /dev/urandom check needs a private mount namespace")
        return
    started = subprocess.run(["unshare", "--mount", "--propagation", "private", "sh", "-c",
                              'mount --bind /dev/null /dev/urandom && exec "$0" start', SERVER],
                             env=env, capture_output=True, text=True, timeout=30)
    refused = "Error: Failed to create the snapshot saver\n\nCaused by:\n    failed to read /dev/urandom"
    if started.returncode != 1 or refused not in started.stderr:
        fail("start without /dev/urandom: exit %d, stderr %r" % (started.returncode, started.stderr.strip()))
    pid_path = os.path.join(root, "var", "run", "tessorim.pid")
    pid = sim_host.read_pid(pid_path)
    # The refused start's detached process may still be on its way out
    # when the command returns (a loaded machine): give it a moment.
    for _ in range(50):
        if not pid or not sim_host.alive(pid):
            break
        time.sleep(0.1)
    if pid and sim_host.alive(pid):
        fail("the daemon (pid %d) runs without /dev/urandom" % pid)
        subprocess.run([SERVER, "stop"], env=env, capture_output=True, timeout=40)
    # A start that failed after detaching leaves its pid file behind.
    if os.path.exists(pid_path) and not (pid and sim_host.alive(pid)):
        os.remove(pid_path)


def main():
    for path in (SERVER, ZELSIM):
        if not os.path.exists(path):
            print("missing %s: build with scripts/build --simulated-host" % path)
            return 1
    root = tempfile.mkdtemp(prefix="tessorim-snap-e2e-")
    os.chmod(root, 0o755)
    env = sim_host.env_for(root)
    sim = None
    try:
        sim_host.zelsim(root, "init", "--accounts", str(ACCOUNTS), "--seed", "7", "--interval", "1",
                        "--aggregation-period", "5", "--cpus", "4")
        with open(os.path.join(root, "etc", "sysconfig", "tessorim2"), "a") as f:
            f.write("snapshots_per_minute=60\nperiod_between_incidents=300\n")
        accounts = json.loads(sim_host.zelsim(root, "accounts"))["accounts"]
        sim = subprocess.Popen([sys.executable, ZELSIM, "run", "--root", root], env=env,
                               stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        time.sleep(1.0)
        check_refused_without_random(root, env)
        started = subprocess.run([SERVER, "start"], env=env, capture_output=True, text=True, timeout=30)
        if started.returncode != 0:
            fail("tessorim-server start exited %d: %s" % (started.returncode, started.stderr.strip()))
            return report(root)
        pid_path = os.path.join(root, "var", "run", "tessorim.pid")
        time.sleep(RUN_SECONDS)
        daemon_pid = sim_host.read_pid(pid_path)
        stopped = subprocess.run([SERVER, "stop"], env=env, capture_output=True, text=True, timeout=40)
        if stopped.returncode != 0:
            fail("tessorim-server stop exited %d: %s" % (stopped.returncode, stopped.stderr.strip()))
        for _ in range(50):
            if not daemon_pid or not sim_host.alive(daemon_pid):
                break
            time.sleep(0.1)
        sim.terminate()
        sim.wait(10)
        left = sim_host.processes_under(root)
        if left:
            fail("processes left running on the simulated root: %s" % left)
        check(root, accounts)
        return report(root)
    finally:
        sim_host.stop_all(root, sim, env)
        if os.environ.get("TESSORIM_E2E_KEEP") == "1":
            print("kept " + root)
        else:
            shutil.rmtree(root, ignore_errors=True)


def report(root):
    if failures:
        print("FAILED: %d mismatches" % len(failures))
        for f in failures:
            print("  " + f)
        log = os.path.join(root, "var", "log", "tessorim3.log")
        if os.path.exists(log):
            print("--- daemon log (last lines)")
            with open(log, errors="replace") as f:
                for line in f.read().splitlines()[-15:]:
                    print("  " + line[:240])
        return 1
    if not_run:
        return setup.cannot_run("; ".join(not_run))
    print("OK")
    return 0


if __name__ == "__main__":
    sys.exit(main())
