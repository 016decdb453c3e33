#!/usr/bin/env python3
# End to end: an account opted out of fault e-mail through
# kolvarenix-statsnotifier is skipped by the daemon's notifier. zelsim with
# notifications on, the faulting ("overlimit") accounts given system users
# of their own (same uid and name, a home under the simulated root), each
# opted out with `kolvarenix-statsnotifier --json --id UID --notifyUser
# false` through the isolation stand-ins; then the daemon and the SMTP peer
# on port 25 in a private network namespace. The daemon's log must say
# "StatsNotifier: customer opted out of notifications (marker present),
# skipping" for an opted-out account, and no customer mail may reach one.
#
# Needs root and a simulated-host build. Exit status 0 on success, 77 when
# it cannot run here, 1 with the mismatches.
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import notifier_e2e as ne  # noqa: E402
import sim_host_e2e as sim  # noqa: E402

INSIDE = "TESSORIM_OPTOUT_E2E_NETNS"
TOOL = os.path.join(sim.BUILD, "bin", "kolvarenix-statsnotifier")
OPTED_OUT = "StatsNotifier: customer opted out of notifications (marker present), skipping"
failures = []


def enter_namespace():
    if os.geteuid() != 0 or shutil.which("unshare") is None or shutil.which("useradd") is None:
        print("needs root, unshare and useradd")
        return ne.SKIP
    if subprocess.run(["unshare", "--net", "true"], capture_output=True).returncode != 0:
        print("cannot create a network namespace here")
        return ne.SKIP
    env = dict(os.environ)
    env[INSIDE] = "1"
    return subprocess.run(["unshare", "--net", sys.executable, os.path.abspath(__file__)], env=env).returncode


def run():
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    root = tempfile.mkdtemp(prefix="tessorim-optout-e2e-")
    os.chmod(root, 0o755)
    env = sim.env_for(root)
    simulator = peer = None
    made = []
    store = os.path.join(root, "peer-mail")
    try:
        sim.zelsim(root, "init", "--accounts", "20", "--seed", "7", "--interval", "1", "--aggregation-period", "5",
                   "--cpus", "4", "--notifications")
        accounts = json.loads(sim.zelsim(root, "accounts"))["accounts"]
        subprocess.run(["/bin/sh", os.path.join(sim.TESTING, "kelpix", "install-kelpix"), root], check=True)
        os.makedirs(os.path.join(root, "home"), exist_ok=True)
        for a in accounts:
            if a["profile"] != "overlimit":
                continue
            home = os.path.join(root, "home", a["name"])
            r = subprocess.run(["useradd", "--uid", str(a["id"]), "--create-home", "--home-dir", home, "--shell",
                                "/usr/sbin/nologin", a["name"]], capture_output=True, text=True)
            if r.returncode != 0:
                continue
            made.append(a)
            reply = subprocess.run([TOOL, "--json", "--id", str(a["id"]), "--notifyUser", "false"], env=env,
                                   capture_output=True, text=True)
            if '"result":"success"' not in reply.stdout:
                failures.append("opting out %s: %s %s" % (a["name"], reply.stdout, reply.stderr))
        if not made:
            print("no system user could be made for the faulting accounts")
            return ne.SKIP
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
        for a in made:
            subprocess.run(["userdel", a["name"]], capture_output=True)
        shutil.rmtree(root, ignore_errors=True)
    for f in failures:
        print("FAIL:", f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(run() if os.environ.get(INSIDE) else enter_namespace())
