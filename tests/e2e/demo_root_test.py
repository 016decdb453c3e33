#!/usr/bin/env python3
# scripts/demo and the folder it is given: a folder holding someone's file
# is refused before anything runs and the file survives; a simulated root
# that an earlier demo left is reused and kept; a root the demo made itself
# is removed at the end unless --keep. Each run that goes through uses the
# programs of this build (--prebuilt) and collects for one second, which
# is shorter than one aggregation period, so it also says that no period
# has closed yet. No process the demo started may outlive it, with --keep
# or without. Exit status 0 on success, 1 with the failures listed.
import os
import shutil
import signal
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import sim_host_e2e as sim  # noqa: E402

BUILD = os.path.abspath(os.environ.get("TESSORIM_BUILD_DIR") or os.path.join(os.path.dirname(__file__), "..", "..", "build"))
SOURCE = os.path.abspath(os.environ.get("TESSORIM_SOURCE_DIR") or os.path.join(os.path.dirname(__file__), "..", ".."))
DEMO = os.path.join(SOURCE, "scripts", "demo")

failures = []


def check(cond, msg):
    if not cond:
        failures.append(msg)


def demo(*args, cwd=None, env=None):
    cmd = [DEMO, "--prebuilt", BUILD, "--accounts", "5", "--seconds", "1"] + list(args)
    return subprocess.run(cmd, cwd=cwd, env=env, capture_output=True, text=True, timeout=120)


def processes_of(root):
    """Live processes that belong to a demo on this root: their environment
    names it (or a root below it) or their command line does."""
    mine = {os.getpid(), os.getppid()}
    found = []
    for name in os.listdir("/proc"):
        if not name.isdigit() or int(name) in mine:
            continue
        try:
            with open("/proc/%s/environ" % name, "rb") as f:
                env = f.read().split(b"\0")
            with open("/proc/%s/cmdline" % name, "rb") as f:
                cmdline = f.read().replace(b"\0", b" ").decode(errors="replace")
        except OSError:
            continue
        named = any(v == b"TESSORIM_ROOT=" + root.encode() or v.startswith(b"TESSORIM_ROOT=" + root.encode() + b"/")
                    for v in env)
        if (named or root in cmdline) and sim.alive(int(name)):
            found.append("%s %s" % (name, cmdline.strip()))
    return found


def nothing_left(root, label):
    """No process of the demo outlives it; any found is ended and named."""
    left = processes_of(root)
    check(not left, "%s: processes of the demo still run after it ended:\n  %s" % (label, "\n  ".join(left)))
    for p in left:
        try:
            os.kill(int(p.split()[0]), signal.SIGKILL)
        except OSError:
            pass


def shown(run):
    return "exit %d\n--- stdout\n%s\n--- stderr\n%s" % (run.returncode, run.stdout[-3000:], run.stderr[-3000:])


def went_through(run, label):
    """A run that went through: exit 0, no warning from the stop, and, the
    run being shorter than one aggregation period, the word that no
    period has closed yet and how long one takes."""
    check(run.returncode == 0, "%s: the demo failed\n%s" % (label, shown(run)))
    check("Failed to remove PID file" not in run.stdout + run.stderr,
          "%s: the stop warned about the PID file\n%s" % (label, shown(run)))
    check("No aggregation period has closed yet" in run.stdout and "period of 10 s" in run.stdout,
          "%s: a run shorter than one period does not say that no period closed\n%s" % (label, shown(run)))


def main():
    scratch = tempfile.mkdtemp(prefix="tessorim-demo-test-")
    os.chmod(scratch, 0o755)
    try:
        # A folder holding a user's file, given absolute and relative.
        users = os.path.join(scratch, "users-folder")
        os.makedirs(users)
        precious = os.path.join(users, "thesis.txt")
        with open(precious, "w") as f:
            f.write("three years of work\n")
        for given, cwd in ((users, None), ("users-folder", scratch)):
            run = demo("--root", given, cwd=cwd)
            check(run.returncode == 2, "a non-empty folder (%s) is refused with exit 2\n%s" % (given, shown(run)))
            check("not empty" in run.stderr, "the refusal says why\n%s" % shown(run))
            check("Installing" not in run.stdout and "Simulated host" not in run.stdout,
                  "nothing runs before the refusal\n%s" % shown(run))
            check(os.path.isfile(precious), "the user's file survives a refused demo (%s)" % given)
        # A file in place of the folder is refused too.
        run = demo("--root", precious)
        check(run.returncode == 2 and os.path.isfile(precious), "a file given as root is refused\n%s" % shown(run))

        # A root the demo makes (a new folder) is kept with --keep ...
        earlier = os.path.join(scratch, "earlier")
        run = demo("--root", earlier, "--keep")
        went_through(run, "first run with --keep")
        nothing_left(earlier, "first run with --keep")
        check("TESSORIM_ROOT=%s" % earlier in run.stdout,
              "a kept root ends with how to run the tools on it\n%s" % shown(run))
        marker = os.path.join(earlier, "var", "lib", "zelsim", "sim.json")
        check(os.path.isfile(marker), "a kept root holds the simulated host\n%s" % shown(run))
        log = os.path.join(earlier, "var", "log", "tessorim3.log")
        if os.path.isfile(log):
            errors = [line for line in open(log, errors="replace") if " ERROR " in line]
            check(not errors, "the daemon's log of a healthy demo has no ERROR line:\n" + "".join(errors[:5]))
        else:
            failures.append("no daemon log in the kept root")
        # ... and reused by the next demo, which leaves it in place.
        if os.path.isfile(marker):
            run = demo("--root", earlier)
            went_through(run, "run on an earlier demo's root")
            nothing_left(earlier, "run on an earlier demo's root")
            check(os.path.isfile(marker), "a root from an earlier demo is reused and kept\n%s" % shown(run))

        # A root the demo made is removed without --keep: a new folder
        # given with --root, and the default temporary folder.
        fresh = os.path.join(scratch, "fresh")
        run = demo("--root", fresh)
        went_through(run, "run on a new folder")
        nothing_left(fresh, "run on a new folder")
        check(not os.path.exists(fresh), "a root the demo made is removed without --keep")
        tmp = os.path.join(scratch, "tmp")
        os.makedirs(tmp)
        run = demo(env=dict(os.environ, TMPDIR=tmp))
        went_through(run, "run on the default root")
        check(os.listdir(tmp) == [], "the default root is removed without --keep: %s" % os.listdir(tmp))
    finally:
        shutil.rmtree(scratch, ignore_errors=True)

    if failures:
        print("\n\n".join(failures))
        return 1
    print("demo root handling: ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
