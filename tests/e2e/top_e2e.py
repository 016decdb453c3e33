#!/usr/bin/env python3
# kolvarenix-top beside the daemon on a simulated host: zelsim plays the
# kernel for 12 accounts, the vexmon and vexctl stand-ins are installed,
# and tessorim-server runs detached. A root run of the viewer touches
# /var/zel/vexator.ts; the daemon's MySQL top saver then runs vexmon on
# its next tick and rewrites /var/zel/kolvarenix_vexmon.json; with the
# live top tool failing from then on, the next viewer run shows that
# file's figures as the accounts' MySQL usage. The accounts' CPU figures
# equal the daemon's top file of the same tick. The viewer takes the
# accounts' names from the simulated host's user database (nss_wrapper),
# never from the machine's.
#
# Needs a simulated-host build (TESSORIM_BUILD_DIR) and nss_wrapper. Exit
# status 0 on success, 77 without nss_wrapper (1 under CI), 1 with the
# mismatches otherwise; nothing is left running.
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_setup as setup  # noqa: E402
import sim_host_e2e as sim  # noqa: E402  (the simulated host's shared steps)

TOP = os.path.join(sim.BUILD, "bin", "kolvarenix-top")
ACCOUNTS = 12

failures = []


def fail(msg):
    failures.append(msg)


def top(env, *args):
    run = subprocess.run([TOP, "--json"] + list(args), env=env, capture_output=True, text=True, timeout=60)
    try:
        return run.returncode, json.loads(run.stdout), run.stderr
    except ValueError:
        return run.returncode, None, run.stderr + run.stdout


def wait_for(pred, seconds):
    end = time.time() + seconds
    while time.time() < end:
        if pred():
            return True
        time.sleep(0.1)
    return pred()


def vexmon_file(root):
    try:
        with open(os.path.join(root, "var", "zel", "kolvarenix_vexmon.json")) as f:
            return json.load(f)
    except (OSError, ValueError):
        return None


def main():
    for path in (sim.SERVER, sim.ZELSIM, TOP):
        if not os.path.exists(path):
            print("missing %s: build with scripts/build --simulated-host" % path)
            return 1
    if setup.nss_wrapper() is None:
        return setup.cannot_run("libnss_wrapper.so is missing")
    root = tempfile.mkdtemp(prefix="tessorim-top-e2e-")
    os.chmod(root, 0o755)
    env = setup.simulated_users(sim.env_for(root), root, setup.nss_wrapper())
    proc = None
    try:
        sim.zelsim(root, "init", "--accounts", str(ACCOUNTS), "--seed", "5", "--interval", "1",
                   "--aggregation-period", "5", "--cpus", "4")
        accounts = json.loads(sim.zelsim(root, "accounts"))["accounts"]
        subprocess.run(["sh", os.path.join(sim.TESTING, "vexmon", "install-vexmon"), root], check=True)
        # The database users of three busy accounts, one restricted.
        busy = [a for a in accounts if a["profile"] not in ("idle", "burst")][:3]
        mysql = {a["name"]: (10 + i, 1024 * (i + 1), 1024) for i, a in enumerate(busy)}
        lines = ["%s %d %dK %dK %s" % (name, cpu, rd // 1024, wr // 1024, "cpu/1700000000" if cpu == 10 else "-")
                 for name, (cpu, rd, wr) in mysql.items()]
        with open(os.path.join(root, "var", "lib", "fakevexmon", "users"), "w") as f:
            f.write("\n".join(lines) + "\n")

        proc = subprocess.Popen([sys.executable, sim.ZELSIM, "run", "--root", root], env=env,
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        time.sleep(1.0)
        started = subprocess.run([sim.SERVER, "start"], env=env, capture_output=True, text=True, timeout=30)
        if started.returncode != 0:
            fail("tessorim-server start exited %d: %s" % (started.returncode, started.stderr.strip()))
            return report()
        top_path = os.path.join(root, "var", "zel", "kolvarenix_top.json")
        if not wait_for(lambda: os.path.exists(top_path), 15):
            fail("the daemon wrote no top file")
            return report()

        # The daemon makes the marker fresh when it starts; age it and drop
        # the file, so that only the viewer's touch can bring it back.
        marker = os.path.join(root, "var", "zel", "vexator.ts")
        vexmon_path = os.path.join(root, "var", "zel", "kolvarenix_vexmon.json")
        if not wait_for(lambda: os.path.exists(marker), 10):
            fail("the daemon made no marker %s" % marker)
            return report()
        os.utime(marker, (time.time() - 3600, time.time() - 3600))
        time.sleep(2.0)
        if os.path.exists(vexmon_path):
            os.remove(vexmon_path)
        time.sleep(2.0)
        if os.path.exists(vexmon_path):
            fail("the daemon rewrote the vexator file under a stale marker")
        before = time.time()
        status, doc, err = top(env, "--max", "1000")
        if status != 0 or doc is None:
            fail("first run: exit %d: %s" % (status, err))
            return report()
        if doc.get("mySqlVex") != "enabled":
            fail("first run: mySqlVex is %r" % doc.get("mySqlVex"))
        if not os.path.exists(marker) or os.stat(marker).st_mtime < before - 1:
            fail("the root run did not touch %s" % marker)
        if not wait_for(lambda: (vexmon_file(root) or {}).get("dbvex_data", {}).keys() >= mysql.keys(), 10):
            fail("the daemon did not rewrite kolvarenix_vexmon.json after the marker: %s" % vexmon_file(root))
            return report()

        # From now on only the daemon's file has the figures.
        with open(os.path.join(root, "var", "lib", "fakevexmon", "mode"), "w") as f:
            f.write("fail\n")
        for attempt in range(5):
            status, doc, err = top(env, "--max", "1000")
            with open(top_path) as f:
                saved = json.load(f)
            if status == 0 and doc is not None and doc["timestamp"] == saved["timestamp"]:
                break
        else:
            fail("no viewer run read the same tick as the top file after it: %s" % err)
            return report()
        shown = {u["id"]: u for u in doc["users"]}
        expected_ids = sorted(u["id"] for u in saved["users"])
        if sorted(shown) != expected_ids:
            fail("the viewer shows accounts %s, the top file has %s" % (sorted(shown), expected_ids))
        for u in saved["users"]:
            v = shown.get(u["id"])
            if v is not None and v["usage"]["cpu"]["all"] != u["usage"]["cpu"]["all"]:
                fail("account %d: cpu %s in the viewer, %s in the top file"
                     % (u["id"], v["usage"]["cpu"]["all"], u["usage"]["cpu"]["all"]))
        cpus = [u["usage"]["cpu"]["all"] for u in doc["users"]]
        if cpus != sorted(cpus, reverse=True):
            fail("the accounts are not ordered by cpu: %s" % cpus)
        by_name = {u["username"]: u for u in doc["users"]}
        compared = 0
        for a in accounts:
            u = next((x for x in doc["users"] if x["id"] == a["id"]), None)
            if u is None:
                continue
            if u["username"] != a["name"]:
                fail("account %d is named %r, the panel says %r" % (a["id"], u["username"], a["name"]))
            if a["name"] in mysql:
                cpu, rd, wr = mysql[a["name"]]
                got = (u["usage"]["cpu"].get("mysql"), u["usage"]["io"].get("mysql"))
                if got != (float(cpu), float(rd + wr)):
                    fail("%s: MySQL usage %s, the daemon's vexator file says %s" % (a["name"], got, (cpu, rd + wr)))
                if u["restricted"] != (cpu == 10):
                    fail("%s: restricted %s" % (a["name"], u["restricted"]))
                compared += 1
            elif u["usage"]["cpu"].get("mysql") != 0.0:
                fail("%s: MySQL usage %s without vexator figures" % (a["name"], u["usage"]["cpu"].get("mysql")))
        if compared == 0 and by_name:
            fail("no account with vexator figures was shown")
        print("kolvarenix-top: %d accounts against the top file, %d with the daemon's vexator figures"
              % (len(shown), compared))
        return report()
    finally:
        sim.stop_all(root, proc, env)
        if os.environ.get("TESSORIM_E2E_KEEP") == "1":
            print("kept " + root)
        else:
            shutil.rmtree(root, ignore_errors=True)


def report():
    if failures:
        print("FAILED: %d mismatches" % len(failures))
        for f in failures[:40]:
            print("  " + f)
        return 1
    print("OK")
    return 0


if __name__ == "__main__":
    sys.exit(main())
