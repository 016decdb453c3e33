#!/usr/bin/env python3
# End-to-end run of the daemon on a simulated host: zelsim plays the kernel
# for 20 accounts, tessorim-server (interval 1 s, aggregation period 5 s)
# collects for about 20 seconds, detached, and is stopped; then the stored
# history, the top file and the info file are compared with what the
# simulator says the accounts did.
#
# Needs a simulated-host build: TESSORIM_BUILD_DIR/bin/tessorim-server and
# the stand-ins in TESSORIM_BUILD_DIR/testing. Exit status 0 on success,
# 1 with a list of mismatches otherwise. Nothing is left running and the
# scratch root is removed (set TESSORIM_E2E_KEEP=1 to keep it).
import ctypes
import json
import os
import shutil
import signal
import re
import sqlite3
import subprocess
import sys
import tempfile
import time

BUILD = os.environ.get("TESSORIM_BUILD_DIR") or os.path.join(os.path.dirname(__file__), "..", "..", "build")
BUILD = os.path.abspath(BUILD)
SERVER = os.path.join(BUILD, "bin", "tessorim-server")
TESTING = os.path.join(BUILD, "testing")
ZELSIM = os.path.join(TESTING, "zelsim")
ACCOUNTS = 20
PERIOD = 5
RUN_SECONDS = 21
# The account whose CPU limit the test lowers through the container
# library mid-run, and the new limit (a fifth of a CPU).
LIMITED_NEW_CPU = 2000

failures = []


def fail(msg):
    failures.append(msg)


def period_gaps(created, period):
    """The pairs of consecutive stored periods (their `created`) that are
    not one period apart. A period closes on the first tick at least
    `period` after its start, so a tick a second late (what the readings'
    checks allow) closes it a second later; a period not stored leaves a
    gap of two periods or more."""
    return [(a, b) for a, b in zip(created, created[1:]) if not period <= b - a <= period + 1]


def env_for(root):
    env = dict(os.environ)
    env["TESSORIM_ROOT"] = root
    env["LD_LIBRARY_PATH"] = TESTING + (":" + env["LD_LIBRARY_PATH"] if env.get("LD_LIBRARY_PATH") else "")
    env.pop("TESSORIM_LOG", None)
    return env


def zelsim(root, *args):
    return subprocess.run([sys.executable, ZELSIM] + list(args) + ["--root", root], check=True,
                          capture_output=True, text=True).stdout


def alive(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().split(")")[-1].split()[0] != "Z"
    except OSError:
        return False


def read_pid(path):
    try:
        with open(path) as f:
            return int(f.read().strip())
    except (OSError, ValueError):
        return None


def processes_under(root):
    """Pids of live processes whose environment names this root."""
    mark = ("TESSORIM_ROOT=" + root).encode()
    found = []
    for name in os.listdir("/proc"):
        if not name.isdigit() or int(name) == os.getpid():
            continue
        try:
            with open("/proc/%s/environ" % name, "rb") as f:
                if mark in f.read().split(b"\0") and alive(int(name)):
                    found.append(int(name))
        except OSError:
            pass
    return found


def set_limits_through_library(root, cid, cpu):
    """Call zel_setup of the stand-in container library, as the daemon's
    limit binding would: nine 32-bit slots, CPU in slot 0."""
    os.environ["TESSORIM_ROOT"] = root
    lib = ctypes.CDLL(os.path.join(TESTING, "libzel.so.0"))
    libc = ctypes.CDLL(None)
    lib.init_zel.restype = ctypes.c_void_p
    lib.init_zel.argtypes = [ctypes.c_void_p, ctypes.c_void_p]
    lib.zel_setup.restype = ctypes.c_int32
    lib.zel_setup.argtypes = [ctypes.c_void_p, ctypes.c_uint32, ctypes.POINTER(ctypes.c_uint32 * 9)]
    lib.destroy_zel.argtypes = [ctypes.c_void_p]
    handle = lib.init_zel(ctypes.cast(libc.malloc, ctypes.c_void_p), ctypes.cast(libc.free, ctypes.c_void_p))
    if not handle:
        raise RuntimeError("init_zel returned NULL")
    d = {"cpu": cpu, "ncpu": 1, "io": 1024, "ep": 20, "mem": 1048576, "pmem": 262144, "nproc": 100, "iops": 1024}
    slots = (ctypes.c_uint32 * 9)(d["cpu"], d["ncpu"], d["io"], d["ep"], d["mem"], 0, d["pmem"], d["nproc"], d["iops"])
    rc = lib.zel_setup(handle, cid, ctypes.byref(slots))
    lib.destroy_zel(handle)
    if rc != 0:
        raise RuntimeError("zel_setup returned %d" % rc)


def list_row(root, cid):
    with open(os.path.join(root, "proc", "zel", "list")) as f:
        for line in f.read().splitlines()[1:]:
            fields = line.split(",")
            if int(fields[1]) == cid:
                return [int(x) for x in fields]
    return None


# Tolerances. The simulator's expectation follows the daemon's documented
# arithmetic (per-tick CPU rounded to a unit, averages weighted by tick
# time, the saver's rounding), so the only freedom left is the summation
# order of floating point: one unit of the stored integer. The other
# source of difference is timing: the daemon stamps a reading with the
# second in which it read the list, and a reading taken before that
# second's list was out sees the previous second's list. So a window is
# accepted when the stored figure lies between the expectations for the
# window as read on time and one second late (lag 0 and lag 1).
# Only when the simulator logged a list more than 0.2 s late inside the
# window (a loaded machine), one more tick's worth of every figure is
# allowed for that window.
ROUNDING = 1


def within(value, lo, hi, slack):
    return min(lo, hi) - slack <= value <= max(lo, hi) + slack


def late_writes(root, t_from, t_to):
    late = 0
    path = os.path.join(root, "var", "lib", "zelsim", "published.log")
    with open(path) as f:
        for line in f:
            sec, at = line.split()
            if t_from < int(sec) <= t_to and float(at) - int(sec) > 0.2:
                late += 1
    return late


FIGURES = ["cpu", "mem", "memphy", "mep", "nproc", "io", "iops"]
FAULTS = ["cpu_fault", "mem_fault", "memphy_fault", "mep_fault", "nproc_fault", "io_fault", "iops_fault"]
LIMITS = ["cpu_limit", "mem_limit", "lmemphy", "mep_limit", "lnproc", "io_limit", "liops"]


def check_history(root, accounts, limited_id, limited_at):
    db = sqlite3.connect(os.path.join(root, "var", "zel", "tessorim2.db"))
    db.row_factory = sqlite3.Row
    created = [r[0] for r in db.execute("SELECT DISTINCT created FROM tessorim2_history ORDER BY created")]
    if len(created) < 3:
        fail("expected at least 3 closed aggregation periods in the history, found %d" % len(created))
        return
    periods_checked = 0
    saw_fault = {k: False for k in FAULTS}
    limited_checked = False
    # The first period starts at the daemon's first reading, which the
    # history does not record; every later one runs from the previous
    # period's closing reading to its own.
    for t_from, t_to in zip(created, created[1:]):
        if t_to - t_from != PERIOD:
            fail("period (%d, %d] is not %d seconds long" % (t_from, t_to, PERIOD))
        rows = {r["id"]: dict(r) for r in db.execute("SELECT * FROM tessorim2_history WHERE created = ?", (t_to,))}
        on_time = json.loads(zelsim(root, "expect", "--from", str(t_from), "--to", str(t_to)))["accounts"]
        late = json.loads(zelsim(root, "expect", "--from", str(t_from), "--to", str(t_to), "--lag", "1"))["accounts"]
        ticks = (t_to - t_from)
        loaded = late_writes(root, t_from, t_to) > 0
        if 0 not in rows:
            fail("(%d, %d]: no row for container 0, which every period stores" % (t_from, t_to))
        for a in accounts:
            aid = a["id"]
            e0, e1 = on_time[str(aid)], late[str(aid)]
            row = rows.get(aid)
            where = "(%d, %d] account %d (%s)" % (t_from, t_to, aid, a["profile"])
            if e0["idle"] and e1["idle"]:
                if row is not None:
                    fail("%s: idle account stored: %s" % (where, row))
                continue
            if row is None:
                fail("%s: no history row; expected %s" % (where, {k: e0[k] for k in FIGURES}))
                continue
            for k in FIGURES + FAULTS:
                slack = ROUNDING + (max(abs(e0[k]), abs(e1[k])) // ticks + 1 if loaded else 0)
                if not within(row[k], e0[k], e1[k], slack):
                    fail("%s: %s stored %s, expected %s (on time) .. %s (one second late)"
                         % (where, k, row[k], e0[k], e1[k]))
            for k in LIMITS:
                if row[k] not in (e0[k], e1[k]):
                    fail("%s: %s stored %s, expected %s" % (where, k, row[k], e0[k]))
            for k in FAULTS:
                if row[k] > 0:
                    saw_fault[k] = True
            if aid == limited_id and t_from >= limited_at:
                limited_checked = True
                if row["cpu_limit"] != LIMITED_NEW_CPU or row["cpu"] != LIMITED_NEW_CPU or row["cpu_fault"] != ticks:
                    fail("%s: after zel_setup lowered its CPU limit to %d: cpu %d, limit %d, faults %d"
                         % (where, LIMITED_NEW_CPU, row["cpu"], row["cpu_limit"], row["cpu_fault"]))
        periods_checked += 1
    # The over-limit accounts push every kind of limit; each kind of fault
    # must have been counted somewhere.
    for k, seen in saw_fault.items():
        if not seen:
            fail("no stored period counted any %s, though accounts ran into that limit" % k)
    if not limited_checked:
        fail("no whole period after the limit change was stored")
    print("history: %d periods of %d accounts compared" % (periods_checked, len(accounts)))


def check_report(root, env, accounts):
    # kolvarenix-statistics over the whole run: each account's CPU average
    # (reported in percent of a CPU, stored in hundredths) against the
    # simulator's expectation for the same span, read on time and late.
    db = sqlite3.connect(os.path.join(root, "var", "zel", "tessorim2.db"))
    created = [r[0] for r in db.execute("SELECT DISTINCT created FROM tessorim2_history ORDER BY created")]
    db.close()
    if len(created) < 2:
        return
    t_from, t_to = created[0], created[-1]
    stamp = lambda t: time.strftime("%Y-%m-%d %H:%M:%S", time.gmtime(t)).split(" ")
    run_env = dict(env, TZ="UTC")
    out = subprocess.run([os.path.join(BUILD, "bin", "kolvarenix-statistics"), "-j", "--show", "cpu",
                          "--from"] + stamp(t_from + 1) + ["--to"] + stamp(t_to + 1),
                         env=run_env, capture_output=True, text=True, timeout=60)
    try:
        doc = json.loads(out.stdout)
    except ValueError:
        fail("kolvarenix-statistics printed no JSON: %r %r" % (out.stdout[:300], out.stderr[:300]))
        return
    if doc.get("result") != "success":
        fail("kolvarenix-statistics: %s" % doc.get("result"))
        return
    reported = {u["id"]: u for u in doc["users"]}
    on_time = json.loads(zelsim(root, "expect", "--from", str(t_from), "--to", str(t_to)))["accounts"]
    late = json.loads(zelsim(root, "expect", "--from", str(t_from), "--to", str(t_to), "--lag", "1"))["accounts"]
    loaded = late_writes(root, t_from, t_to) > 0
    ticks = t_to - t_from
    compared = 0
    for a in accounts:
        aid = a["id"]
        e0, e1 = on_time[str(aid)], late[str(aid)]
        if e0["idle"] and e1["idle"]:
            continue
        entry = reported.get(aid)
        if entry is None:
            fail("report (%d, %d]: no entry for account %d" % (t_from, t_to, aid))
            continue
        cpu = entry["usage"]["cpu"]["zel"] * 100
        slack = ROUNDING + (max(abs(e0["cpu"]), abs(e1["cpu"])) // ticks + 1 if loaded else 0)
        if not within(cpu, e0["cpu"], e1["cpu"], slack):
            fail("report (%d, %d] account %d: CPU average %s, expected %s (on time) .. %s (one second late)"
                 % (t_from, t_to, aid, cpu, e0["cpu"], e1["cpu"]))
        compared += 1
    print("report: %d accounts' CPU averages compared" % compared)


def check_realtime(root, accounts):
    """The top file and the info file come from the same tick; both must
    agree with each other and with the simulator's figures for that tick."""
    with open(os.path.join(root, "var", "zel", "kolvarenix_top.json")) as f:
        top = json.load(f)
    with open(os.path.join(root, "var", "zel", "info")) as f:
        info = {int(l.split(",")[0]): [int(x) for x in l.split(",")] for l in f.read().splitlines()}
    t = top["timestamp"]
    users = {u["id"]: u for u in top["users"]}
    exp = [json.loads(zelsim(root, "expect", "--from", str(t - 1), "--to", str(t), "--lag", str(lag)))["accounts"]
           for lag in (0, 1)]
    if 0 not in info or next(iter(info)) != 0:
        fail("info file: container 0 is not its first line")
    for a in accounts:
        aid = a["id"]
        e0, e1 = exp[0][str(aid)], exp[1][str(aid)]
        where = "tick %d account %d (%s)" % (t, aid, a["profile"])
        u, line = users.get(aid), info.get(aid)
        if e0["idle"] and e1["idle"]:
            if u is not None:
                fail("%s: idle account listed in the top file" % where)
            continue
        if u is None or line is None:
            fail("%s: missing from the top file or the info file" % where)
            continue
        pairs = [("cpu", u["usage"]["cpu"]["all"] * 100, line[3]), ("nproc", u["usage"]["pno"], line[13]),
                 ("mep", u["usage"]["ep"], line[1]), ("memphy", u["usage"]["mem"] / 4096, line[10]),
                 ("iops", u["usage"]["iops"], line[19])]
        for k, top_v, info_v in pairs:
            if int(top_v) != info_v:
                fail("%s: %s is %s in the top file but %s in the info file" % (where, k, top_v, info_v))
            if not within(info_v, e0[k], e1[k], ROUNDING):
                fail("%s: %s is %s, expected %s .. %s" % (where, k, info_v, e0[k], e1[k]))
        if u["limit"]["cpu"]["all"] * 100 != line[4] or line[4] not in (e0["cpu_limit"], e1["cpu_limit"]):
            fail("%s: CPU limit %s (top) / %s (info), expected %s"
                 % (where, u["limit"]["cpu"]["all"] * 100, line[4], e0["cpu_limit"]))
    # Idle accounts with limits of their own have an idle line in the info
    # file; those with the defaults have none.
    zero = info.get(0, [0] * 23)
    defaults = {"mep": zero[2], "cpu": zero[4], "mem": zero[6], "memphy": zero[9], "nproc": zero[12],
                "io": zero[17], "iops": zero[18]}
    for a in accounts:
        if a["profile"] != "idle":
            continue
        custom = any(a["limits"][k] != v for k, v in defaults.items())
        if custom != (a["id"] in info):
            fail("info file: idle account %d with %s limits %s an idle line"
                 % (a["id"], "custom" if custom else "default", "lacks" if custom else "has"))
    print("real-time files: tick %d, %d users compared" % (t, len(users)))


def check_chart(root, accounts):
    """zelchart of the busiest and of an idle account over the stored periods."""
    zelchart = os.path.join(BUILD, "bin", "zelchart")
    if not os.path.exists(zelchart):
        fail("missing %s" % zelchart)
        return
    db = sqlite3.connect(os.path.join(root, "var", "zel", "tessorim2.db"))
    busiest = db.execute("SELECT id FROM tessorim2_history WHERE id <> 0 GROUP BY id "
                         "ORDER BY AVG(cpu) DESC, id LIMIT 1").fetchone()
    if busiest is None:
        fail("chart: no stored account to chart")
        return
    busiest = busiest[0]
    # The stored CPU averages per chart minute, in percent.
    minutes = {}
    for created, cpu in db.execute("SELECT created, cpu FROM tessorim2_history WHERE id = ?", (busiest,)):
        minutes.setdefault(created // 60, []).append(cpu / 100.0)
    env = dict(env_for(root), TZ="UTC")
    # A range of whole minutes that ends after the last stored period.
    last = max(minutes) * 60 + 120
    span = ["--from", time.strftime("%Y-%m-%d %H:%M", time.gmtime(last - 3600)),
            "--to", time.strftime("%Y-%m-%d %H:%M", time.gmtime(last))]
    run = subprocess.run([zelchart, "--id", str(busiest)] + span, env=env, capture_output=True,
                         text=True, timeout=60)
    if run.returncode != 0 or not run.stdout.startswith("<svg"):
        fail("chart of account %d: exit %d: %s" % (busiest, run.returncode, run.stderr.strip()))
        return
    # The CPU panel's hover rectangles come first; each says "<time>, <value>%".
    values = [float(v) for v in re.findall(r"<title>[^<]*, (-?[0-9.]+)%</title>", run.stdout)]
    if not values:
        fail("chart of account %d: no CPU hover values" % busiest)
    for minute, stored in minutes.items():
        lo, hi = min(stored) - 0.051, max(stored) + 0.051
        if not any(lo <= v <= hi for v in values):
            fail("chart of account %d: no hover value within %.2f..%.2f %% for minute %d (values %s)"
                 % (busiest, lo, hi, minute, values[:20]))
    idle = next((a for a in accounts if a["profile"] == "idle"), None)
    if idle is not None:
        quiet = subprocess.run([zelchart, "--id", str(idle["id"])] + span, env=env, capture_output=True,
                               text=True, timeout=60)
        if quiet.returncode != 0 or ">No activity</text>" not in quiet.stdout:
            fail("chart of idle account %d: exit %d, no 'No activity': %s"
                 % (idle["id"], quiet.returncode, quiet.stderr.strip()))
    print("chart: account %d over %d stored minutes, %d hover values" % (busiest, len(minutes), len(values)))


def stop_all(root, sim, env):
    """Stops the daemon and the simulator whatever state they are in."""
    pid = read_pid(os.path.join(root, "var", "run", "tessorim.pid"))
    if pid and alive(pid):
        subprocess.run([SERVER, "stop"], env=env, capture_output=True, timeout=40)
        if alive(pid):
            os.kill(pid, signal.SIGKILL)
    if sim is not None and sim.poll() is None:
        sim.terminate()
        try:
            sim.wait(10)
        except subprocess.TimeoutExpired:
            sim.kill()
            sim.wait()
    for p in processes_under(root):
        try:
            os.kill(p, signal.SIGKILL)
        except OSError:
            pass


def main():
    for path in (SERVER, ZELSIM):
        if not os.path.exists(path):
            print("missing %s: build with scripts/build --simulated-host" % path)
            return 1
    root = tempfile.mkdtemp(prefix="tessorim-e2e-")
    os.chmod(root, 0o755)
    env = env_for(root)
    sim = None
    try:
        zelsim(root, "init", "--accounts", str(ACCOUNTS), "--seed", "7", "--interval", "1",
               "--aggregation-period", str(PERIOD), "--cpus", "4")
        model = json.loads(zelsim(root, "accounts"))
        accounts = model["accounts"]
        sim = subprocess.Popen([sys.executable, ZELSIM, "run", "--root", root], env=env,
                               stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        sim_pid = sim.pid
        # Start the daemon a third of the way into a second, so that its
        # readings fall well after each second's list is out.
        time.sleep(1.0)
        while not 0.3 <= time.time() % 1 < 0.4:
            time.sleep(0.02)
        started = subprocess.run([SERVER, "start"], env=env, capture_output=True, text=True, timeout=30)
        if started.returncode != 0:
            fail("tessorim-server start exited %d: %s" % (started.returncode, started.stderr.strip()))
            return report(root)
        pid_path = os.path.join(root, "var", "run", "tessorim.pid")
        for _ in range(50):
            if read_pid(pid_path):
                break
            time.sleep(0.1)
        daemon_pid = read_pid(pid_path)
        if not daemon_pid or not alive(daemon_pid):
            fail("the daemon did not stay up (pid file %s)" % pid_path)
            return report(root)

        # Lower one steady account's CPU limit through the container
        # library; the next list must show it.
        limited = next(a for a in accounts if a["profile"] == "steady" and a["params"]["cpu"] > LIMITED_NEW_CPU)
        time.sleep(7)
        set_limits_through_library(root, limited["id"], LIMITED_NEW_CPU)
        limited_at = int(time.time())
        time.sleep(1.2)
        row = list_row(root, limited["id"])
        if row is None or row[2] != LIMITED_NEW_CPU:
            fail("the CPU limit set through zel_setup is not in the next list: %s" % row)
        time.sleep(RUN_SECONDS - 8.2)

        stopped = subprocess.run([SERVER, "stop"], env=env, capture_output=True, text=True, timeout=40)
        if stopped.returncode != 0:
            fail("tessorim-server stop exited %d: %s" % (stopped.returncode, stopped.stderr.strip()))
        for _ in range(50):
            if not alive(daemon_pid):
                break
            time.sleep(0.1)
        if alive(daemon_pid):
            fail("the daemon (pid %d) still runs after stop" % daemon_pid)
        if os.path.exists(pid_path):
            fail("the daemon's pid file is still there after stop")
        sim.terminate()
        sim.wait(10)
        if alive(sim_pid):
            fail("the simulator still runs")
        left = processes_under(root)
        if left:
            fail("processes left running on the simulated root: %s" % left)

        check_history(root, accounts, limited["id"], limited_at)
        check_report(root, env, accounts)
        check_realtime(root, accounts)
        check_chart(root, accounts)
        return report(root)
    finally:
        stop_all(root, sim, env)
        if os.environ.get("TESSORIM_E2E_KEEP") == "1":
            print("kept " + root)
        else:
            shutil.rmtree(root, ignore_errors=True)


def report(root):
    if failures:
        print("FAILED: %d mismatches" % len(failures))
        for f in failures[:60]:
            print("  " + f)
        log = os.path.join(root, "var", "log", "tessorim3.log")
        if os.path.exists(log):
            print("--- daemon log (last lines)")
            with open(log, errors="replace") as f:
                for line in f.read().splitlines()[-15:]:
                    print("  " + line[:240])
        return 1
    print("OK")
    return 0


if __name__ == "__main__":
    sys.exit(main())
