#!/usr/bin/env python3
# The daemon with a hanging process lister on a simulated host (about
# 45 s): zelsim plays 6 accounts, tessorim-server reads every 5 s, and the
# zelps stand-in hangs from the start. The lister is killed at its time-out
# once and then not started again for the back-off's minute (logged), so
# only the reading of that one tick is late; every other one comes an
# interval after the one before, and the periods are stored.
import os
import sqlite3
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fault_run  # noqa: E402
from fault_run import fail  # noqa: E402
import sim_host_e2e as sim_host  # noqa: E402

INTERVAL = 5
PERIOD = 10
RUN_SECONDS = 40


def main():
    for path in (sim_host.SERVER, sim_host.ZELSIM):
        if not os.path.exists(path):
            print("missing %s: build with scripts/build --simulated-host" % path)
            return 1
    host = fault_run.SimulatedHost("tessorim-zelps-e2e-", INTERVAL, PERIOD)
    try:
        fixtures = host.path("var", "lib", "fakezelps")
        os.makedirs(fixtures, exist_ok=True)
        with open(os.path.join(fixtures, "mode"), "w") as f:
            f.write("hang\n")
        if not host.start():
            return host.report()
        time.sleep(RUN_SECONDS)
        host.stop()

        log = host.log()
        calls_path = os.path.join(fixtures, "calls.log")
        calls = len(open(calls_path).read().splitlines()) if os.path.exists(calls_path) else 0
        kills = log.count("zelps timed out; killed")
        backoffs = [l for l in log.splitlines() if "zelps timed out; not asked again for a while" in l]
        if calls != 1 or kills != 1:
            fail("zelps started %d times and killed %d times in %d s; expected once each"
                 % (calls, kills, RUN_SECONDS))
        if len(backoffs) != 1 or "60" not in backoffs[0]:
            fail("the back-off is not logged once with its 60 s: %s" % backoffs)
        late = host.watch.late_readings(INTERVAL)
        if len(late) > 1:
            fail("readings late (more than %d s after the one before) beyond the one tick of the time-out: %s"
                 % (INTERVAL + 1, late))
        if len(host.watch.stamps) < RUN_SECONDS // INTERVAL - 3:
            fail("only %d readings in the top file: %s" % (len(host.watch.stamps), host.watch.stamps))
        db = sqlite3.connect(host.path("var", "zel", "tessorim2.db"))
        created = [r[0] for r in db.execute("SELECT DISTINCT created FROM tessorim2_history ORDER BY created")]
        db.close()
        gaps = fault_run.sim_host.period_gaps(created, PERIOD)
        if len(created) < 2 or gaps:
            fail("stored periods %s (gaps %s)" % (created, gaps))
        print("readings %d, late %s, periods %d" % (len(host.watch.stamps), late, len(created)))
        return host.report()
    finally:
        host.finish()


if __name__ == "__main__":
    sys.exit(main())
