#!/usr/bin/env python3
# End to end on a simulated host: the daemon stores a few periods under the
# default server ID, is stopped, zel-create-db --update-serverid-auto moves
# the stored history to a generated ID and writes it into the settings
# file, and the restarted daemon stores its next periods under that ID.
#
# Needs a simulated-host build (TESSORIM_BUILD_DIR). Exit status 0 on
# success, 1 with the mismatches otherwise; nothing is left running.
import os
import re
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import time

BUILD = os.path.abspath(os.environ.get("TESSORIM_BUILD_DIR") or
                        os.path.join(os.path.dirname(__file__), "..", "..", "build"))
SERVER = os.path.join(BUILD, "bin", "tessorim-server")
CREATE_DB = os.path.join(BUILD, "bin", "zel-create-db")
TESTING = os.path.join(BUILD, "testing")
ZELSIM = os.path.join(TESTING, "zelsim")
PERIOD = 2

failures = []


def env_for(root):
    env = dict(os.environ)
    env["TESSORIM_ROOT"] = root
    env["NO_COLOR"] = "1"
    env["LD_LIBRARY_PATH"] = TESTING + (":" + env["LD_LIBRARY_PATH"] if env.get("LD_LIBRARY_PATH") else "")
    env.pop("TESSORIM_LOG", None)
    return env


def run_daemon(root, env, seconds):
    started = subprocess.run([SERVER, "start"], env=env, capture_output=True, text=True, timeout=30)
    if started.returncode != 0:
        failures.append("tessorim-server start exited %d: %s" % (started.returncode, started.stderr.strip()))
        return
    time.sleep(seconds)
    stopped = subprocess.run([SERVER, "stop"], env=env, capture_output=True, text=True, timeout=60)
    if stopped.returncode != 0:
        failures.append("tessorim-server stop exited %d: %s" % (stopped.returncode, stopped.stderr.strip()))


def periods_by_server(db_path):
    db = sqlite3.connect(db_path)
    rows = db.execute("SELECT server_id, COUNT(DISTINCT created), MAX(created) FROM tessorim2_history "
                      "GROUP BY server_id").fetchall()
    db.close()
    return {r[0]: (r[1], r[2]) for r in rows}


def main():
    for path in (SERVER, CREATE_DB, ZELSIM):
        if not os.path.exists(path):
            print("missing %s: build with scripts/build --simulated-host" % path)
            return 1
    root = tempfile.mkdtemp(prefix="tessorim-cdb-e2e-")
    os.chmod(root, 0o755)
    env = env_for(root)
    sim = None
    try:
        subprocess.run([sys.executable, ZELSIM, "init", "--root", root, "--accounts", "5", "--seed", "3",
                        "--interval", "1", "--aggregation-period", str(PERIOD)], check=True, capture_output=True)
        # A host that has never been given an ID of its own.
        settings = os.path.join(root, "etc", "sysconfig", "tessorim2")
        with open(settings) as f:
            text = f.read()
        with open(settings, "w") as f:
            f.write(re.sub(r"(?m)^server_id=.*$", "server_id=localhost", text))
        sim = subprocess.Popen([sys.executable, ZELSIM, "run", "--root", root], env=env,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(1.0)
        run_daemon(root, env, 3 * PERIOD + 1)
        db_path = os.path.join(root, "var", "zel", "tessorim2.db")
        before = periods_by_server(db_path)
        if "localhost" not in before:
            failures.append("no history stored under localhost before the change: %s" % before)

        moved = subprocess.run([CREATE_DB, "--update-serverid-auto"], env=env, capture_output=True, text=True,
                               timeout=60)
        lines = moved.stdout.splitlines()
        new_id = lines[-2] if len(lines) >= 2 else ""
        if moved.returncode != 0 or not re.fullmatch(r"[0-9a-f]{8}-[0-9a-f]", new_id):
            failures.append("zel-create-db --update-serverid-auto: status %d, output %r, error %r"
                            % (moved.returncode, moved.stdout, moved.stderr))
            return report()
        after = periods_by_server(db_path)
        if "localhost" in after or after.get(new_id) != before.get("localhost"):
            failures.append("history not moved to %s: before %s, after %s" % (new_id, before, after))
        with open(os.path.join(root, "etc", "sysconfig", "tessorim2")) as f:
            if "server_id=%s\n" % new_id not in f.read():
                failures.append("settings file does not name %s" % new_id)

        run_daemon(root, env, 3 * PERIOD + 1)
        final = periods_by_server(db_path)
        if "localhost" in final:
            failures.append("the restarted daemon stored periods under localhost: %s" % final)
        count, newest = final.get(new_id, (0, 0))
        if count <= after.get(new_id, (0, 0))[0] or newest <= after.get(new_id, (0, 0))[1]:
            failures.append("no new period under %s after the restart: %s -> %s" % (new_id, after, final))
        return report()
    finally:
        if sim is not None:
            sim.terminate()
            try:
                sim.wait(10)
            except subprocess.TimeoutExpired:
                sim.kill()
        subprocess.run([SERVER, "stop"], env=env, capture_output=True, timeout=60)
        shutil.rmtree(root, ignore_errors=True)


def report():
    if failures:
        print("FAILED: %d mismatches" % len(failures))
        for f in failures:
            print("  " + f)
        return 1
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
