#!/usr/bin/env python3
# End to end on a simulated host: a vexator statistics file for one
# simulated account, stamped 17 seconds into a minute, is dropped into
# /var/zel/dbvexator while the daemon runs; the daemon stores it, and
# dbvexchart then draws that usage in that minute (activity in the CPU
# panel, hover titles with the stored values).
#
# The simulated accounts have no system user entries: dbvexchart resolves
# the account's name through nss_wrapper and a passwd file of the test's
# own. Root charts the simulated account; anyone else charts the account
# name given to their own uid, as an account owner would.
#
# Needs a simulated-host build (TESSORIM_BUILD_DIR). Exit status 0 on
# success, 1 with the mismatches otherwise, 77 when nss_wrapper is missing
# (1 under CI);
# nothing is left running.
import os
import re
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_setup as setup  # noqa: E402

BUILD = os.path.abspath(os.environ.get("TESSORIM_BUILD_DIR") or
                        os.path.join(os.path.dirname(__file__), "..", "..", "build"))
SERVER = os.path.join(BUILD, "bin", "tessorim-server")
CHART = os.path.join(BUILD, "bin", "dbvexchart")
TESTING = os.path.join(BUILD, "testing")
ZELSIM = os.path.join(TESTING, "zelsim")

failures = []


def env_for(root):
    env = dict(os.environ)
    env["TESSORIM_ROOT"] = root
    env["NO_COLOR"] = "1"
    env["TZ"] = "UTC"
    env["LD_LIBRARY_PATH"] = TESTING + (":" + env["LD_LIBRARY_PATH"] if env.get("LD_LIBRARY_PATH") else "")
    env.pop("TESSORIM_LOG", None)
    return env


def main():
    for path in (SERVER, CHART, ZELSIM):
        if not os.path.exists(path):
            print("missing %s: build with scripts/build --simulated-host" % path)
            return 1
    wrapper = setup.nss_wrapper()
    if wrapper is None:
        return setup.cannot_run("libnss_wrapper.so is missing")
    root = tempfile.mkdtemp(prefix="tessorim-vexchart-e2e-")
    os.chmod(root, 0o755)
    env = env_for(root)
    sim = None
    try:
        subprocess.run([sys.executable, ZELSIM, "init", "--root", root, "--accounts", "5", "--seed", "5",
                        "--interval", "1", "--aggregation-period", "5"], check=True, capture_output=True)
        account = subprocess.run([sys.executable, ZELSIM, "accounts", "--root", root], check=True,
                                 capture_output=True, text=True).stdout
        name = re.search(r'"name": "([^"]+)"', account).group(1)
        uid = int(re.search(r'"id": (\d+)', account).group(1))
        if os.getuid() != 0:
            uid = os.getuid()
            if uid < 1000:
                return setup.cannot_run("the caller's uid %d is below the simulated host's UID_MIN" % uid)
        passwd = os.path.join(root, "passwd")
        group = os.path.join(root, "group")
        with open(passwd, "w") as f:
            f.write("root:x:0:0:root:/root:/bin/sh\n%s:x:%d:%d:%s:/nonexistent:/bin/sh\n" % (name, uid, uid, name))
        with open(group, "w") as f:
            f.write("root:x:0:\n%s:x:%d:\n" % (name, uid))
        chart_env = dict(env, LD_PRELOAD=wrapper, NSS_WRAPPER_DISABLE_DEEPBIND="1", NSS_WRAPPER_PASSWD=passwd,
                         NSS_WRAPPER_GROUP=group)

        sim = subprocess.Popen([sys.executable, ZELSIM, "run", "--root", root], env=env,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(1.0)
        started = subprocess.run([SERVER, "start"], env=env, capture_output=True, text=True, timeout=30)
        if started.returncode != 0:
            failures.append("tessorim-server start exited %d: %s" % (started.returncode, started.stderr.strip()))
            return report(root)

        # The previous minute, 17 seconds in: a time stamp of the vexator's
        # own that is not on a whole minute.
        minute = (int(time.time()) // 60 - 1) * 60
        ts = minute + 17
        stats_dir = os.path.join(root, "var", "zel", "dbvexator")
        os.makedirs(stats_dir, exist_ok=True)
        # user;-;cpu;write;read;-;-;-;-;cpu limit;read limit;write limit;cause;uid
        line = "%s;0;12.5;0;3072;0;0;0;0;50;0;0;0;%d\n" % (name, uid)
        tmp = os.path.join(root, "vexator.tmp")
        with open(tmp, "w") as f:
            f.write(line)
        os.replace(tmp, os.path.join(stats_dir, "vexator.%d" % ts))

        db_path = os.path.join(root, "var", "zel", "tessorim2.db")
        stored = None
        deadline = time.time() + 20
        while time.time() < deadline and stored is None:
            time.sleep(0.5)
            try:
                db = sqlite3.connect(db_path, timeout=10)
                stored = db.execute("SELECT ts, uid, sum_cpu, sum_read FROM tessorim2_history_vex WHERE uid = ?",
                                    (uid,)).fetchone()
                db.close()
            except sqlite3.Error:
                stored = None
        if stored is None:
            failures.append("the daemon did not store the statistics file's row within 20 s")
            return report(root)
        if tuple(stored) != (ts, uid, 12.5, 3072.0):
            failures.append("stored row %s, expected %s" % (stored, (ts, uid, 12.5, 3072.0)))
        if os.listdir(stats_dir):
            failures.append("statistics files left after storing: %s" % os.listdir(stats_dir))

        run = subprocess.run([CHART, "-u", name, "--period", "1h"], env=chart_env, capture_output=True,
                             text=True, timeout=60)
        if run.returncode != 0 or not run.stdout.startswith("<svg"):
            failures.append("dbvexchart -u %s: exit %d: %s" % (name, run.returncode, run.stderr.strip()))
            return report(root)
        label = time.strftime("%b-%d %I:%M%p", time.gmtime(minute + 30))
        titles = re.findall(r"<title>([^<]*)</title>", run.stdout)
        for want in ("%s, 12.5%%" % label, "%s, 3KB" % label):
            if want not in titles:
                failures.append("no hover title %r in the chart (titles %s)" % (want, titles[:5]))
        cpu_panel = run.stdout[run.stdout.find(">CPU Usage<"):run.stdout.find(">Read Usage<")]
        if ">No activity<" in cpu_panel:
            failures.append("the CPU panel shows no activity")
        if run.stdout.count(">No activity<") != 1:
            failures.append("expected only the write panel without activity, got %d such panels"
                            % run.stdout.count(">No activity<"))
        print("dbvexchart: %s (uid %d), row at %d drawn in minute %s" % (name, uid, ts, label))
        return report(root)
    finally:
        subprocess.run([SERVER, "stop"], env=env, capture_output=True, timeout=60)
        if sim is not None:
            sim.terminate()
            try:
                sim.wait(10)
            except subprocess.TimeoutExpired:
                sim.kill()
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
    print("OK")
    return 0


if __name__ == "__main__":
    sys.exit(main())
