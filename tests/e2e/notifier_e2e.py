#!/usr/bin/env python3
# End-to-end run of the fault notifier on a simulated host: zelsim with
# notifications on (intervals of 10 s), the daemon, the SMTP peer on port
# 25 and the sendmail stand-in, all inside a private network namespace
# (unshare --net, loopback up), so no mail can reach a mail server of the
# machine. Within about 30 s the peer must hold the administrator's mail,
# listing exactly the accounts whose stored history faults in that run's
# window, and one mail per faulting account to its stand-in address; the
# state files must hold the administrator's time and owner "0". The daemon
# resolves the accounts' homes (for their opt-out markers) in the
# simulated host's own user database through nss_wrapper, never in the
# machine's.
#
# Needs root (for the namespace), nss_wrapper and a simulated-host build.
# Exit status 0 on success, 77 when it cannot run here (1 under CI), 1 with
# the mismatches.
import json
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
import sim_host_e2e as sim  # noqa: E402

INSIDE = "TESSORIM_NOTIFIER_E2E_NETNS"
WINDOW = 10
failures = []


def fail(msg):
    failures.append(msg)


def enter_namespace(script=__file__):
    """Runs the script (this one by default) again in a private network
    namespace."""
    if os.geteuid() != 0 or shutil.which("unshare") is None or shutil.which("ip") is None:
        return setup.cannot_run("needs root, unshare and ip for a private network namespace")
    if subprocess.run(["unshare", "--net", "true"], capture_output=True).returncode != 0:
        return setup.cannot_run("cannot create a network namespace here")
    if setup.nss_wrapper() is None:
        return setup.cannot_run("libnss_wrapper.so is missing")
    env = dict(os.environ)
    env[INSIDE] = "1"
    return subprocess.run(["unshare", "--net", sys.executable, os.path.abspath(script)], env=env).returncode


def peer_mails(store):
    out = []
    n = 1
    while os.path.exists(os.path.join(store, "%d.json" % n)):
        with open(os.path.join(store, "%d.json" % n)) as f:
            envelope = json.load(f)
        reader = os.path.join(sim.TESTING, "smtp", "read-mail")
        mail = json.loads(subprocess.run([reader, os.path.join(store, "%d.eml" % n)], check=True,
                                         capture_output=True, text=True).stdout)
        headers = {k.lower(): v for k, v in mail["headers"]}
        out.append({"to": envelope["rcpt_tos"], "subject": headers.get("subject", ""),
                    "text": mail["parts"][0]["body"]})
        n += 1
    return out


FAULTS = ["cpu_fault", "mem_fault", "memphy_fault", "mep_fault", "nproc_fault", "io_fault", "iops_fault"]


def faulting(db, table, key, end):
    total = " + ".join("SUM(%s)" % f for f in FAULTS)
    rows = db.execute("SELECT %s FROM %s WHERE created >= ? AND created < ? AND %s > 0 GROUP BY %s HAVING %s > 0"
                      % (key, table, key, key, total), (end - WINDOW, end))
    return {r[0] for r in rows}


def table_uids(text):
    return {int(m.group(1)) for m in re.finditer(r"^(\d+)\s", text, re.M)}


def check(root, store, accounts):
    by_id = {a["id"]: a for a in accounts}
    last_ts = os.path.join(root, "var", "zel", "statsnotifier_last.ts")
    deadline = time.time() + 40
    mails = []
    while time.time() < deadline:
        mails = peer_mails(store)
        if mails and os.path.exists(last_ts):
            break
        time.sleep(0.2)
    if not mails:
        fail("no mail reached the peer within 40 s")
        return
    # The first run's mails: the administrator's, then the customers' up
    # to the next administrator mail. Give the run time to finish.
    time.sleep(2)
    with open(last_ts) as f:
        admin_time = float(f.read().strip())
    mails = peer_mails(store)
    admin = mails[0]
    if admin["to"] != ["admin@example.test"] or admin["subject"] != "Tessorim: Resource faults detected":
        fail("first mail is not the administrator's: %s %s" % (admin["to"], admin["subject"]))
    customers = []
    for m in mails[1:]:
        if m["subject"] == "Tessorim: Resource faults detected":
            break
        customers.append(m)
    db = sqlite3.connect(os.path.join(root, "var", "zel", "tessorim2.db"))
    listed = table_uids(admin["text"])
    # The cycle's timestamp is the second of the tick; the run may read the
    # clock a second later.
    windows = [int(admin_time) - lag for lag in range(0, 12)]
    matching = [end for end in windows if faulting(db, "tessorim2_history", "id", end) == listed]
    if not matching:
        fail("administrator table lists %s; stored faults near %d: %s" % (
            sorted(listed), int(admin_time), {e: sorted(faulting(db, "tessorim2_history", "id", e)) for e in windows}))
    else:
        end = matching[0]
        expected = faulting(db, "tessorim2_history", "id", end) | faulting(
            db, "tessorim2_history_domain", "owner_uid", end)
        got = {}
        for m in customers:
            got.setdefault(m["to"][0], []).append(m["subject"])
        want = {}
        for uid in expected:
            a = by_id.get(uid)
            if a is not None:
                want["%s@example.test" % a["name"]] = ["Resource usage warning for %s" % a["domains"][0]]
        if got != want:
            fail("customer mails %s, expected %s" % (got, want))
        print("administrator listed %d accounts; %d customer mails" % (len(listed), len(customers)))
    with open(os.path.join(root, "var", "zel", "statsnotifier_timestamps.json")) as f:
        stamps = json.load(f)
    if "0" not in stamps.get("users", {}):
        fail("state file lacks owner 0: %s" % stamps)


def run():
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    for path in (sim.SERVER, sim.ZELSIM):
        if not os.path.exists(path):
            print("missing %s: build with scripts/build --simulated-host" % path)
            return 1
    root = tempfile.mkdtemp(prefix="tessorim-notifier-e2e-")
    os.chmod(root, 0o755)
    env = setup.simulated_users(sim.env_for(root), root, setup.nss_wrapper())
    simulator = peer = None
    store = os.path.join(root, "peer-mail")
    try:
        sim.zelsim(root, "init", "--accounts", "20", "--seed", "7", "--interval", "1", "--aggregation-period", "5",
                   "--cpus", "4", "--notifications")
        accounts = json.loads(sim.zelsim(root, "accounts"))["accounts"]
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
            fail("tessorim-server start exited %d: %s" % (started.returncode, started.stderr.strip()))
        else:
            check(root, store, accounts)
    finally:
        sim.stop_all(root, simulator, env)
        if peer is not None:
            peer.terminate()
            peer.wait(10)
    for f in failures:
        print("FAIL:", f)
    if failures and os.environ.get("TESSORIM_E2E_KEEP"):
        print("kept", root)
    else:
        shutil.rmtree(root, ignore_errors=True)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(run() if os.environ.get(INSIDE) else enter_namespace())
