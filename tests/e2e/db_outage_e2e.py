#!/usr/bin/env python3
# The daemon through a PostgreSQL outage on a simulated host (about 110 s):
# zelsim plays 6 accounts, tessorim-server reads every 5 s and stores
# 10-s periods in a database of its own on the test server; the server is
# stopped for 60 s and started again. Every reading must come on schedule
# throughout (the top file's `timestamp` never more than an interval and a
# second after the one before), and every period of the run must be stored
# once afterwards. Meanwhile a tool run against the stopped server must
# end with the last connection error in its message, and a wrong password
# must be reported at once. Needs the test servers (scripts/lib/db-servers.sh:
# TESSORIM_TEST_PG_URL and TESSORIM_TEST_DB_CONTROL) and psql; without them
# it fails under CI and is skipped elsewhere.
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fault_run  # noqa: E402
from fault_run import fail  # noqa: E402
import sim_host_e2e as sim_host  # noqa: E402

CREATE_DB = os.path.join(sim_host.BUILD, "bin", "zel-create-db")
INTERVAL = 5
PERIOD = 10
OUTAGE_SECONDS = 60
SKIP = 77
REFUSED = "pool timed out while waiting for an open connection (last attempt: Connection refused)"

def cannot_set_up(why):
    if os.environ.get("CI"):
        print("FAILED: " + why)
        return 1
    print("skipped: " + why)
    return SKIP


class Pg:
    """The test server of TESSORIM_TEST_PG_URL, reached through psql."""

    def __init__(self, url):
        u = urllib.parse.urlsplit(url)
        self.user = urllib.parse.unquote(u.username or "")
        self.password = urllib.parse.unquote(u.password or "")
        self.host, self.port = u.hostname, u.port or 5432
        self.admin_db = u.path.lstrip("/") or "postgres"

    def psql(self, database, sql):
        env = dict(os.environ, PGPASSWORD=self.password)
        r = subprocess.run(["psql", "-X", "-At", "-v", "ON_ERROR_STOP=1", "-h", self.host, "-p", str(self.port),
                            "-U", self.user, "-d", database, "-c", sql],
                           env=env, capture_output=True, text=True, timeout=60)
        if r.returncode != 0:
            raise RuntimeError("psql: %s" % r.stderr.strip())
        return r.stdout

    def connect_string(self, database, password=None):
        pw = self.password if password is None else password
        return "%s:%s@%s:%d/%s" % (self.user, pw, self.host, self.port, database)


def control(action):
    r = subprocess.run([os.environ["TESSORIM_TEST_DB_CONTROL"], "postgresql", action], capture_output=True,
                       text=True, timeout=90)
    return r.returncode == 0


def write_settings(root, connect_string):
    path = os.path.join(root, "etc", "sysconfig", "tessorim2")
    with open(path) as f:
        lines = [l for l in f.read().splitlines() if not l.startswith("db_type=")]
    lines += ["db_type=postgresql", "connect_string=" + connect_string]
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")


def run_tool(connect_string):
    """zel-create-db on a root of its own whose settings name the server
    with `connect_string` (it connects first, so a failure changes
    nothing); (exit code, stderr, seconds)."""
    root = tempfile.mkdtemp(prefix="tessorim-outage-tool-")
    try:
        os.makedirs(os.path.join(root, "etc", "sysconfig"))
        with open(os.path.join(root, "etc", "sysconfig", "tessorim2"), "w") as f:
            f.write("db_type=postgresql\nconnect_string=%s\n" % connect_string)
        start = time.monotonic()
        r = subprocess.run([CREATE_DB], env=sim_host.env_for(root), capture_output=True, text=True, timeout=90)
        return r.returncode, r.stderr, time.monotonic() - start
    finally:
        shutil.rmtree(root, ignore_errors=True)


def check_wrong_password(pg, database):
    """A tool given a wrong password says so at once (no pool wait)."""
    code, err, secs = run_tool(pg.connect_string(database, "not-the-password"))
    if code == 0 or "Failed to connect to database" not in err or "password authentication failed" not in err \
            or secs > 10:
        fail("wrong password: exit %d after %.1f s, stderr %r" % (code, secs, err.strip()))


def check_periods(pg, database, first_created_after):
    """Every period from the first stored one to the last is there once."""
    rows = pg.psql(database, "SELECT created, COUNT(*), COUNT(DISTINCT id) FROM tessorim2_history "
                             "GROUP BY created ORDER BY created")
    periods = [tuple(int(x) for x in line.split("|")) for line in rows.splitlines() if line]
    if len(periods) < 2:
        fail("only %d periods stored" % len(periods))
        return
    created = [p[0] for p in periods]
    gaps = fault_run.sim_host.period_gaps(created, PERIOD)
    if gaps:
        fail("periods missing between stored ones: %s" % gaps)
    twice = [p for p in periods if p[1] != p[2]]
    if twice:
        fail("periods with an account stored more than once: %s" % twice)
    if created[-1] < first_created_after:
        fail("no period stored after the outage: last %d, the server came back at %d"
             % (created[-1], first_created_after))
    print("periods: %d stored, %d .. %d" % (len(created), created[0], created[-1]))


def main():
    for path in (sim_host.SERVER, sim_host.ZELSIM, CREATE_DB):
        if not os.path.exists(path):
            print("missing %s: build with scripts/build --simulated-host" % path)
            return 1
    url = os.environ.get("TESSORIM_TEST_PG_URL")
    if not url or not os.environ.get("TESSORIM_TEST_DB_CONTROL"):
        return cannot_set_up("TESSORIM_TEST_PG_URL / TESSORIM_TEST_DB_CONTROL not set (scripts/lib/db-servers.sh)")
    if shutil.which("psql") is None:
        return cannot_set_up("no psql to create the test database with")
    pg = Pg(url)
    database = "tt_outage_%d" % os.getpid()
    try:
        pg.psql(pg.admin_db, "CREATE DATABASE " + database)
    except (RuntimeError, subprocess.TimeoutExpired) as e:
        return cannot_set_up("cannot create a database on the test server: %s" % e)
    host = None
    stopped = False
    try:
        host = fault_run.SimulatedHost("tessorim-outage-e2e-", INTERVAL, PERIOD)
        write_settings(host.root, pg.connect_string(database))
        if not host.start():
            return host.report()
        check_wrong_password(pg, database)
        time.sleep(2 * PERIOD)

        if not control("stop"):
            fail("the test server did not stop")
            return host.report()
        stopped = True
        tool = {}
        tool_run = threading.Thread(target=lambda: tool.update(result=run_tool(pg.connect_string(database))))
        tool_run.start()
        time.sleep(OUTAGE_SECONDS)
        if not control("start"):
            fail("the test server did not start again")
            return host.report()
        stopped = False
        back_at = int(time.time())
        tool_run.join(60)
        code, err, secs = tool.get("result", (0, "no result", 0))
        if code == 0 or "Failed to connect to database" not in err or REFUSED not in err:
            fail("tool against the stopped server: exit %d after %.0f s, stderr %r" % (code, secs, err.strip()))
        time.sleep(3 * PERIOD)
        host.stop()

        late = host.watch.late_readings(INTERVAL)
        if len(host.watch.stamps) < (2 * PERIOD + OUTAGE_SECONDS + 3 * PERIOD) // INTERVAL - 2:
            fail("only %d readings in the top file" % len(host.watch.stamps))
        if late:
            fail("readings late (more than %d s after the one before): %s" % (INTERVAL + 1, late))
        check_periods(pg, database, back_at)
        return host.report()
    finally:
        if stopped:
            control("start")
        if host is not None:
            host.finish()
        try:
            pg.psql(pg.admin_db, "DROP DATABASE IF EXISTS " + database)
        except (RuntimeError, subprocess.TimeoutExpired) as e:
            print("could not drop %s: %s" % (database, e))


if __name__ == "__main__":
    sys.exit(main())
