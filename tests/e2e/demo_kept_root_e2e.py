#!/usr/bin/env python3
# The root a `scripts/demo --keep` run leaves is one an account owner and a
# reseller can use, as the demo's closing lines say: with the host and the
# daemon started again on it, an owner's `kolvarenix-statistics -j
# --period 1h`, a reseller's `kolvarenix-top --json -r reseller1` and an
# owner's `kolvarenix-statsnotifier --json --notifyUser false` answer with
# success and their own data; the control-panel stand-in names each
# account's own reseller; root's opt-out lands in root's home under the
# simulated root. The callers are users of the simulated host's own user
# database (nss_wrapper), and the machine's own home folders are left as
# they were.
#
# Needs root (to act as the accounts), setpriv, nss_wrapper and a
# simulated-host build. Exit status 0 on success, 77 when it cannot run
# here (1 under CI), 1 with the failures listed.
import json
import os
import pwd
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_setup as setup  # noqa: E402
import sim_host_e2e as sim  # noqa: E402

DEMO = os.path.join(os.path.abspath(os.environ.get("TESSORIM_SOURCE_DIR") or
                                    os.path.join(os.path.dirname(__file__), "..", "..")), "scripts", "demo")
BIN = os.path.join(sim.BUILD, "bin")
MARKER = os.path.join(".tessorim", "tessorim_notifications_off")
failures = []


def check(cond, msg):
    if not cond:
        failures.append(msg)


def machine_homes():
    """What a tool could have done to the machine's own homes: whether
    each holds the opt-out folder and marker."""
    state = {}
    for entry in pwd.getpwall():
        home = entry.pw_dir
        if home and os.path.isdir(home):
            state[home] = (os.path.lexists(os.path.join(home, ".tessorim")),
                           os.path.lexists(os.path.join(home, MARKER)))
    return state


def as_user(uid, env, *argv):
    return subprocess.run(["setpriv", "--reuid=%d" % uid, "--regid=%d" % uid, "--clear-groups"] + list(argv),
                          env=env, capture_output=True, text=True, timeout=60)


def json_of(run, label):
    try:
        return json.loads(run.stdout)
    except ValueError:
        failures.append("%s: exit %d, no JSON document: %r %r" % (label, run.returncode, run.stdout[-500:],
                                                                  run.stderr[-500:]))
        return {}


def wait_for_top_file(root, since):
    path = os.path.join(root, "var", "zel", "kolvarenix_top.json")
    for _ in range(300):
        if os.path.exists(path) and os.path.getmtime(path) > since:
            return True
        time.sleep(0.1)
    return False


def check_callers(root, env, accounts, resellers):
    users = setup.simulated_users(env, root, setup.nss_wrapper())
    reseller = resellers[0]
    customers = {a["name"] for a in accounts if a["reseller"] == reseller["id"]}
    # An owner with stored usage, a customer of that reseller.
    owner = next(a for a in accounts if a["reseller"] == reseller["id"] and a["profile"] in ("steady", "io"))

    report = json_of(as_user(owner["id"], users, os.path.join(BIN, "kolvarenix-statistics"), "-j", "--period", "1h"),
                     "the owner's kolvarenix-statistics")
    check(report.get("result") == "success" and report.get("user"),
          "the owner's report is a success with its own series: %s" % json.dumps(report)[:400])

    top = json_of(as_user(reseller["id"], users, os.path.join(BIN, "kolvarenix-top"), "--json", "-r",
                          reseller["name"]), "the reseller's kolvarenix-top")
    shown = {u.get("username") for u in top.get("users", [])}
    check(top.get("result") == "success" and shown and shown <= customers,
          "the reseller's top lists some of its own customers and no one else: %s (customers %s)"
          % (json.dumps(top)[:400], sorted(customers)))

    notifier = os.path.join(BIN, "kolvarenix-statsnotifier")
    opted = json_of(as_user(owner["id"], users, notifier, "--json", "--notifyUser", "false"),
                    "the owner's opt-out")
    check(opted.get("result") == "success", "the owner's opt-out succeeds: %s" % opted)
    check(os.path.exists(os.path.join(root, "home", owner["name"], MARKER)),
          "the owner's marker is in its home under the simulated root")
    asked = json_of(as_user(owner["id"], users, notifier, "--json"), "the owner's preference")
    check(asked.get("result") == "success" and asked.get("notifyUser") is False,
          "the owner reads back its opt-out: %s" % asked)

    # Root's own opt-out: root's home in the machine's database is /root,
    # which on a simulated host lies under the simulated root.
    rooted = json_of(subprocess.run([notifier, "--json", "--id", "0", "--notifyUser", "false"], env=env,
                                    capture_output=True, text=True, timeout=60), "root's opt-out")
    check(rooted.get("result") == "success", "root's opt-out succeeds: %s" % rooted)
    home = pwd.getpwuid(0).pw_dir
    check(os.path.exists(root + os.path.join(home, MARKER)), "root's marker is under the simulated root")

    # The control panel answers a user lookup with the account asked for.
    helper = os.path.join(root, "usr", "share", "tessorim3", "scripts", "tessorim-cpapi-helper")
    reply = json_of(as_user(owner["id"], users, helper, "user-info-sys", str(owner["id"])), "user-info-sys")
    check([(u.get("uid"), u.get("reseller")) for u in reply.get("users", [])] == [(owner["id"], reseller["name"])],
          "user-info-sys %d names that account and its reseller only: %s" % (owner["id"], json.dumps(reply)[:300]))


def main():
    for path in (sim.SERVER, sim.ZELSIM):
        if not os.path.exists(path):
            print("missing %s: build with scripts/build --simulated-host" % path)
            return 1
    if os.geteuid() != 0 or shutil.which("setpriv") is None:
        return setup.cannot_run("needs root and setpriv to act as the simulated accounts")
    if setup.nss_wrapper() is None:
        return setup.cannot_run("libnss_wrapper.so is missing")
    before = machine_homes()
    scratch = tempfile.mkdtemp(prefix="tessorim-demo-kept-")
    os.chmod(scratch, 0o755)
    root = os.path.join(scratch, "kept")
    env = sim.env_for(root)
    simulator = None
    try:
        # 60 accounts: the first reseller has customers of every kind.
        run = subprocess.run([DEMO, "--prebuilt", sim.BUILD, "--accounts", "60", "--seconds", "12", "--root", root,
                              "--keep"], capture_output=True, text=True, timeout=240)
        if run.returncode != 0:
            print("FAIL: the demo exited %d\n%s\n%s" % (run.returncode, run.stdout[-3000:], run.stderr[-3000:]))
            return 1
        model = json.loads(sim.zelsim(root, "accounts"))
        simulator = subprocess.Popen([sys.executable, sim.ZELSIM, "run", "--root", root], env=env,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        since = time.time()
        started = subprocess.run([sim.SERVER, "start"], env=env, capture_output=True, text=True, timeout=30)
        if started.returncode != 0:
            print("FAIL: tessorim-server start exited %d: %s" % (started.returncode, started.stderr.strip()))
            return 1
        if not wait_for_top_file(root, since):
            failures.append("the daemon wrote no top file within 30 s")
        else:
            check_callers(root, env, model["accounts"], model["resellers"])
    finally:
        sim.stop_all(root, simulator, env)
        shutil.rmtree(scratch, ignore_errors=True)
    after = machine_homes()
    changed = {h: (before.get(h), after[h]) for h in after if before.get(h, (False, False)) != after[h]}
    check(not changed, "the machine's own homes changed: %s" % changed)
    for f in failures:
        print("FAIL:", f)
    if not failures:
        print("owner, reseller and root callers on a kept demo root: ok")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
