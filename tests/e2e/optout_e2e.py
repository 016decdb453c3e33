#!/usr/bin/env python3
# End to end: an account opted out of fault e-mail through
# kolvarenix-statsnotifier is skipped by the daemon's notifier. zelsim with
# notifications on, the faulting ("overlimit") accounts, users of the
# simulated host's own user database (nss_wrapper; their homes under the
# simulated root), each opted out with `kolvarenix-statsnotifier --json
# --id UID --notifyUser false` through the isolation stand-ins; then the
# daemon and the SMTP peer on port 25 in a private network namespace. The
# daemon's log must say "StatsNotifier: customer opted out of
# notifications (marker present), skipping" for an opted-out account, and
# no customer mail may reach one. The machine's user database is never
# used or changed.
#
# Needs root, nss_wrapper and a simulated-host build. Exit status 0 on
# success, 77 when it cannot run here (1 under CI), 1 with the mismatches.
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_setup as setup  # noqa: E402
import notifier_e2e as ne  # noqa: E402
import sim_host_e2e as sim  # noqa: E402

INSIDE = "TESSORIM_OPTOUT_E2E_NETNS"
TOOL = os.path.join(sim.BUILD, "bin", "kolvarenix-statsnotifier")
OPTED_OUT = "StatsNotifier: customer opted out of notifications (marker present), skipping"
failures = []


def enter_namespace():
    if os.geteuid() != 0 or shutil.which("unshare") is None or shutil.which("setpriv") is None:
        return setup.cannot_run("needs root, unshare and setpriv")
    if subprocess.run(["unshare", "--net", "true"], capture_output=True).returncode != 0:
        return setup.cannot_run("cannot create a network namespace here")
    if setup.nss_wrapper() is None:
        return setup.cannot_run("libnss_wrapper.so is missing")
    env = dict(os.environ)
    env[INSIDE] = "1"
    return subprocess.run(["unshare", "--net", sys.executable, os.path.abspath(__file__)], env=env).returncode


def run():
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    root = tempfile.mkdtemp(prefix="tessorim-optout-e2e-")
    os.chmod(root, 0o755)
    # The accounts are users of the simulated host's user database, for
    # the tool and the daemon alike.
    env = setup.simulated_users(sim.env_for(root), root, setup.nss_wrapper())
    simulator = peer = None
    made = []
    store = os.path.join(root, "peer-mail")
    try:
        sim.zelsim(root, "init", "--accounts", "20", "--seed", "7", "--interval", "1", "--aggregation-period", "5",
                   "--cpus", "4", "--notifications")
        accounts = json.loads(sim.zelsim(root, "accounts"))["accounts"]
        made = [a for a in accounts if a["profile"] == "overlimit"]
        if not made:
            print("FAIL: the simulated host has no faulting account to opt out")
            return 1
        for a in made:
            reply = subprocess.run([TOOL, "--json", "--id", str(a["id"]), "--notifyUser", "false"], env=env,
                                   capture_output=True, text=True)
            marker = os.path.join(root, "home", a["name"], ".tessorim", "tessorim_notifications_off")
            if '"result":"success"' not in reply.stdout or not os.path.exists(marker):
                failures.append("opting out %s: %s %s (marker %s: %s)" % (
                    a["name"], reply.stdout, reply.stderr, marker, os.path.exists(marker)))
        peer = subprocess.Popen([os.path.join(sim.TESTING, "smtp", "smtp-peer"), "--dir", store, "--port-file",
                                 os.path.join(root, "peer.port"), "--port", "25"])
        for _ in range(250):
            if os.path.exists(os.path.join(root, "peer.port")):
                break
            time.sleep(0.02)
        simulator = subprocess.Popen([sys.executable, sim.ZELSIM, "run", "--root", root], env=env,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        started = subprocess.run([sim.SERVER, "start"], env=env, capture_output=True, text=True, timeout=30)
        if started.returncode != 0:
            failures.append("tessorim-server start exited %d: %s" % (started.returncode, started.stderr.strip()))
            return 1
        log_path = os.path.join(root, "var", "log", "tessorim3.log")
        names = {a["name"] for a in made}
        seen = set()
        deadline = time.time() + 45
        while time.time() < deadline and not seen:
            if os.path.exists(log_path):
                with open(log_path, errors="replace") as f:
                    for line in f:
                        if OPTED_OUT in line:
                            seen |= {n for n in names if 'username="%s"' % n in line}
            time.sleep(0.5)
        if not seen:
            failures.append("no \"%s\" line for the opted-out accounts %s within 45 s" % (OPTED_OUT, sorted(names)))
        mailed = {m["to"][0] for m in ne.peer_mails(store)} if os.path.isdir(store) else set()
        wrong = sorted(mailed & {"%s@example.test" % n for n in names})
        if wrong:
            failures.append("opted-out accounts were mailed: %s" % wrong)
        print("opted out %d accounts; the notifier skipped %s" % (len(made), sorted(seen)))
    finally:
        sim.stop_all(root, simulator, env)
        if peer is not None:
            peer.terminate()
            peer.wait(10)
        shutil.rmtree(root, ignore_errors=True)
    for f in failures:
        print("FAIL:", f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(run() if os.environ.get(INSIDE) else enter_namespace())
