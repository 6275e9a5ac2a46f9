#!/usr/bin/env python3
"""scripts/run as a terminal's foreground job: a table of stop signals (SIGINT as Ctrl-C sends
it, SIGTERM, SIGHUP as a closed terminal sends it; one, or two) sent to the run's whole process
group at each of its moments: the namespaces' probe, the build, the entry into its namespaces,
the X server's start, the session bus's start, the layout, the race, the screenshot, the feed's stop and the wait for
the uploads. Each row checks the exit code, that the result (the summary, when anything was
started) reaches standard output and none of it a step's file, what summary.json says
interrupted the run, that "left to upload" (nothing when not said) is what the queue database
holds, and that no process of the run is left. Two last rows: the run's private X server stopped as the screenshot is taken (the
run ends all the same, in bounded time, and says why), and one that ends as it starts (said at
once, with its reason).

The moments are held, not guessed: a stand-in for the program that begins a moment (on the
PATH, or in a build folder of links) writes a mark and waits until the test has sent its
signals and says go; a stand-in feed holds its stop the same way.

    run_signals_test.py SOURCE_DIR BUILD_DIR [ROW ...]
"""
import concurrent.futures
import json
import os
import re
import shutil
import signal
import stat
import subprocess
import sys
import threading
import time

from path_without import path_without
from run_command_test import cloud_pid, default_sigint, private_shm, query, queue_db, run_env, wait_until

# A deadline for each wait of the test: far past what the run takes on a machine ten times
# slower than a developer's (the run bounds its own waits; these only keep the test from hanging).
DEADLINE = 600

# A program of the run's that holds at its start when an argument matches PATTERN (a shell case
# pattern): it writes MARK, waits until GO exists, then goes on as the program.
HOLD = """#!/bin/sh
for a in "$@"; do
  case "$a" in
    PATTERN) : > "MARK"; i=0
             while [ ! -e "GO" ] && [ $i -lt 6000 ]; do sleep 0.1; i=$((i + 1)); done
             break ;;
  esac
done
exec REAL "$@"
"""

# The build, held: it writes MARK and never ends by itself.
HELD_BUILD = """#!/bin/sh
case "$1" in --build) : > "MARK"; exec sleep 900 ;; esac
exec REAL "$@"
"""

# The feed, its stop held: on SIGTERM it writes MARK and waits until GO exists, then stops the
# real feed (in a session of its own, so that the run's SIGTERM to this one's group does not
# reach it first).
HELD_FEED_STOP = """#!/bin/sh
setsid REAL "$@" & feed=$!
trap ': > "MARK"; i=0
      while [ ! -e "GO" ] && [ $i -lt 6000 ]; do sleep 0.1; i=$((i + 1)); done
      kill -TERM $feed; wait $feed; exit $?' TERM
wait $feed
"""


def write_script(path, text, **names):
    for key, value in names.items():
        text = text.replace(key, value)
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, stat.S_IRWXU)


def fake_build(build, folder, program, text, **names):
    """A build folder of links to BUILD_DIR's programs (and its cache, which names the fonts),
    `program` among them a stand-in."""
    os.makedirs(os.path.join(folder, "tools"))
    for name in ("quorvalen", "CMakeCache.txt"):
        os.symlink(os.path.join(build, name), os.path.join(folder, name))
    for name in ("sim_feed", "fake_cloud_server", "x_screenshot"):
        target = os.path.join(folder, "tools", name)
        if name == program:
            write_script(target, text, REAL=os.path.join(build, "tools", name), **names)
        else:
            os.symlink(os.path.join(build, "tools", name), target)
    return folder


SIGNALS = {"INT": signal.SIGINT, "TERM": signal.SIGTERM, "HUP": signal.SIGHUP}
SAID = {"INT": "Ctrl-C", "TERM": "SIGTERM", "HUP": "SIGHUP"}

# (row, the moment, the signals sent there, --seconds, exit codes, lines the standard output
# holds): the moments:
#   probe    the namespaces' probe (unshare ... true), before the run started anything
#   build    the build (cmake --build), before the run started anything
#   enter    the run entering its namespaces (unshare ... scripts/run)
#   xvfb     the private X server's start
#   bus      quorvalen's session bus starting
#   layout   the layout being made (run_layout.py)
#   race     the race, once quorvalen is up with its queue database
#   shot     the screenshot being taken
#   stop     the feed being stopped
#   uploads  the wait for the uploads, the cloud gone, once a batch was refused
#   shared   the race, on a run without private namespaces
NOTHING_STARTED = r"^result: +interrupted \(%s\) before the run started anything"
BEFORE_RACE = (r"^result: +interrupted after 0 s of the \d+ s race; nothing to upload: no session was recorded: "
               r"the %s came before the race began")
ROWS = [
    ("probe-INT", "probe", ["INT"], "60", (130,), [NOTHING_STARTED % "Ctrl-C"]),
    ("build-TERM", "build", ["TERM"], "60", (130,), [NOTHING_STARTED % "SIGTERM"]),
    ("enter-HUP", "enter", ["HUP"], "60", (3,), [BEFORE_RACE % "SIGHUP"]),
    ("xvfb-INT", "xvfb", ["INT"], "60", (3,), [BEFORE_RACE % "Ctrl-C"]),
    ("xvfb-TERM-TERM", "xvfb", ["TERM", "TERM"], "60", (130,),
     [r"^result: +interrupted twice before quorvalen started: nothing was recorded$"]),
    ("bus-INT-INT", "bus", ["INT", "INT"], "60", (130,),
     [r"^result: +interrupted twice before quorvalen started: nothing was recorded$"]),
    ("layout-INT", "layout", ["INT"], "60", (3,), [BEFORE_RACE % "Ctrl-C"]),
    ("race-HUP", "race", ["HUP"], "300", (0, 3),
     [r"^interrupted: +SIGHUP after \d+ s of the 300 s race; everything was stopped in order$"]),
    ("race-INT-INT", "race", ["INT", "INT"], "300", (130,),
     [r"^interrupted: +Ctrl-C after \d+ s of the 300 s race, and again: everything was ended at once$"]),
    ("shot-TERM", "shot", ["TERM"], "8", (0, 3), [r"^exit codes: +feed 0, quorvalen 0, cloud 0, screenshot 0$"]),
    ("shot-INT-TERM", "shot", ["INT", "TERM"], "8", (130,),
     [r"^overlays on screen: +not looked at \(second SIGTERM\)$", r"^exit codes: .*screenshot not taken$",
      r"^interrupted: +Ctrl-C after \d+ s of the 8 s race, then SIGTERM: everything was ended at once$"]),
    ("stop-INT", "stop", ["INT"], "8", (0, 3), [r"^exit codes: +feed 0, quorvalen 0, cloud 0, screenshot 0$"]),
    ("stop-HUP-HUP", "stop", ["HUP", "HUP"], "8", (130,), [r"^result: +interrupted twice"]),
    ("uploads-TERM", "uploads", ["TERM"], "40", (1, 3),
     [r"^interrupted: +SIGTERM after 40 s of the 40 s race"]),
    ("uploads-INT-INT", "uploads", ["INT", "INT"], "40", (130,), [r"^result: +interrupted twice"]),
    ("shared-TERM-TERM", "shared", ["TERM", "TERM"], "300", (130,), [r"^result: +interrupted twice"]),
]


def run_processes(token):
    """The processes on this machine (in any of its process tables) that have the row's token in
    their environment: every program and step of the run inherits it."""
    found = []
    needle = ("QV_RUN_SIGNALS_TEST=%s" % token).encode()
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or int(entry) == os.getpid():
            continue
        try:
            with open("/proc/%s/environ" % entry, "rb") as f:
                if needle in f.read().split(b"\0"):
                    with open("/proc/%s/cmdline" % entry, "rb") as f:
                        found.append("%s %s" % (entry, f.read().replace(b"\0", b" ").decode(errors="replace")[:120]))
        except OSError:
            pass
    return found


def waiting_batches(out):
    """The batches the queue database holds as still to upload (waiting, refused or cut short)."""
    rows = query(out, "SELECT COUNT(*) FROM local_upload_batches WHERE status IN ('pending', 'failed', 'uploading')")
    return rows[0][0] if rows else 0


class Row:
    def __init__(self, src, build, work, name, moment):
        self.src, self.build, self.name, self.moment = src, build, name, moment
        self.dir = os.path.join(work, name)
        shutil.rmtree(self.dir, ignore_errors=True)
        os.makedirs(self.dir)
        self.out = os.path.join(self.dir, "out")
        self.mark = os.path.join(self.dir, "mark")
        self.go = os.path.join(self.dir, "go")
        self.bin = os.path.join(self.dir, "bin")
        os.makedirs(self.bin)
        self.token = "%s-%d-%s" % (name, os.getpid(), time.monotonic_ns())
        self.env = run_env(src)
        self.env["QV_RUN_SIGNALS_TEST"] = self.token
        self.env["PATH"] = self.bin + os.pathsep + self.env.get("PATH", "")
        self.build_dir = build
        self.args = ["--no-build", "--build-dir", build]
        self.prefix = []
        self.extra = []
        held = {"MARK": self.mark, "GO": self.go}
        if moment in ("probe", "enter"):
            pattern = "true" if moment == "probe" else "*/scripts/run"
            write_script(os.path.join(self.bin, "unshare"), HOLD, PATTERN=pattern, REAL=shutil.which("unshare"),
                         **held)
        elif moment == "build":
            folder = os.path.join(self.dir, "build")
            os.makedirs(folder)
            open(os.path.join(folder, "build.ninja"), "w").close()
            write_script(os.path.join(self.bin, "cmake"), HELD_BUILD, REAL=shutil.which("cmake"), **held)
            self.args = ["--build-dir", folder]
        elif moment == "xvfb":
            write_script(os.path.join(self.bin, "Xvfb"), HOLD, PATTERN="-displayfd", REAL=shutil.which("Xvfb"), **held)
        elif moment == "bus":
            write_script(os.path.join(self.bin, "dbus-daemon"), HOLD, PATTERN="--print-address=*",
                         REAL=shutil.which("dbus-daemon"), **held)
        elif moment == "layout":
            write_script(os.path.join(self.bin, "python3"), HOLD, PATTERN="*run_layout.py",
                         REAL=shutil.which("python3"), **held)
        elif moment in ("shot", "x-stopped"):
            self.build_dir = fake_build(build, os.path.join(self.dir, "build"), "x_screenshot", HOLD,
                                        PATTERN="--out", **held)
            self.args = ["--no-build", "--build-dir", self.build_dir]
        elif moment in ("stop", "race", "shared"):
            # In the race too the feed's stop is held: a second signal then still finds the run
            # stopping, however quickly it would stop otherwise.
            self.build_dir = fake_build(build, os.path.join(self.dir, "build"), "sim_feed", HELD_FEED_STOP, **held)
            self.args = ["--no-build", "--build-dir", self.build_dir]
        if moment == "shared":
            # No unshare on its PATH; a /dev/shm of its own all the same (the machine's simulator
            # names stay free), and the feed under its own process name.
            self.env["PATH"] = path_without(self.bin, "unshare")
            self.prefix = private_shm(pid=False) or []
            self.extra = ["--", "--no-rename"]

    def command(self, seconds):
        return self.prefix + [os.path.join(self.src, "scripts", "run")] + self.args + [
            "--out", self.out, "--seconds", seconds, "--cars", "6", "--seed", "7"] + self.extra


class Watched:
    """scripts/run as a terminal's foreground job: a process group of its own, SIGINT at its
    default action; its standard output and error read as they come."""

    def __init__(self, command, env):
        self.proc = subprocess.Popen(command, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                     start_new_session=True, preexec_fn=default_sigint)
        self.out_lines, self.err_lines = [], []
        self.readers = [threading.Thread(target=lambda: self.out_lines.extend(self.proc.stdout)),
                        threading.Thread(target=lambda: self.err_lines.extend(self.proc.stderr))]
        for reader in self.readers:
            reader.start()

    def stderr(self):
        return "".join(self.err_lines)

    def end(self, failures, what):
        """Waits for the run to end (DEADLINE); its standard output and error."""
        try:
            self.proc.wait(timeout=DEADLINE)
        except subprocess.TimeoutExpired:
            os.killpg(self.proc.pid, signal.SIGKILL)
            self.proc.wait()
            failures.append("the run did not end within %d s of %s" % (DEADLINE, what))
        for reader in self.readers:
            reader.join()
        return "".join(self.out_lines), self.stderr()


def run_row(src, build, work, row):
    name, moment, sent, seconds, codes, says = row
    r = Row(src, build, work, name, moment)
    text = ["---- %s" % name]
    failures = []
    run = Watched(r.command(seconds), r.env)
    proc = run.proc
    up = lambda: "quorvalen is up" in run.stderr() and os.path.exists(queue_db(r.out))
    if moment in ("race", "shared"):
        ready = up
    elif moment == "uploads":
        # The cloud ended once quorvalen is up: the batches of the session the stop closes are refused.
        ready = lambda: up() and cloud_pid(r.out) is not None
    else:
        ready = lambda: os.path.exists(r.mark)
    if not wait_until(ready, proc, DEADLINE):
        failures.append("the moment did not come (within %d s, or before the run ended)" % DEADLINE)
    else:
        if moment == "uploads":
            os.kill(cloud_pid(r.out), signal.SIGTERM)
            refused = "SELECT COUNT(*) FROM local_upload_batches WHERE status = 'failed'"
            if not wait_until(lambda: "waiting for the uploads" in run.stderr() and
                              query(r.out, refused) not in ([], [(0,)]), proc, DEADLINE):
                failures.append("no batch was refused while the run waited for the uploads")
        # Each signal once the run has said it heard the one before: two sent at once can merge
        # into one on their way (as two quick Ctrl-Cs can).
        for i, name_sent in enumerate(sent):
            os.killpg(proc.pid, SIGNALS[name_sent])
            heard = "interrupted (%s)" % SAID[name_sent]
            if i + 1 < len(sent) and not wait_until(lambda: heard in run.stderr(), proc, DEADLINE):
                failures.append("the run did not say %r" % heard)
        with open(r.go, "w"):
            pass
    signalled = time.monotonic()
    stdout, stderr = run.end(failures, "the signals")
    took = time.monotonic() - signalled
    text += ["  " + line for line in stderr.splitlines()] + [stdout]
    last = stdout.strip().splitlines()[-1] if stdout.strip() else ""
    if proc.returncode not in codes:
        failures.append("exit %d, not %s" % (proc.returncode, " or ".join(map(str, codes))))
    if not last.startswith("result:"):
        failures.append("the result did not reach standard output: %r" % last)
    failures += ["not said: %s" % e for e in says if not re.search(e, stdout, re.M)]
    if "Traceback" in stderr or "pop_var_context" in stderr:
        failures.append("the run itself failed on the signal")
    left = [p for p in run_processes(r.token)]
    if left:
        failures.append("processes left: %s" % "; ".join(left))
    summary = None
    if moment in ("probe", "build"):
        if os.path.exists(r.out):
            failures.append("--out was left behind: %s" % os.listdir(r.out))
    else:
        try:
            with open(os.path.join(r.out, "summary.json")) as f:
                summary = json.load(f)
        except (OSError, ValueError) as e:
            failures.append("no summary.json: %s" % e)
    if summary is not None:
        # The run's own lines reach the terminal only, never a step's or a program's file.
        for name_found in sorted(os.listdir(r.out)):
            path = os.path.join(r.out, name_found)
            if os.path.isfile(path) and (name_found.endswith(".log") or name_found == "layout.json"):
                with open(path, errors="replace") as f:
                    text_found = f.read()
                if re.search(r"^(run: |result: |interrupted: )", text_found, re.M):
                    failures.append("the run's own lines went into %s" % name_found)
                if name_found == "layout.json":
                    try:
                        json.loads(text_found)
                    except ValueError:
                        failures.append("layout.json is not JSON: %r" % text_found[:200])
        expected = [SAID[s] for s in sent]
        if summary.get("interrupted") != (2 if len(sent) == 2 else True) or \
                summary.get("interrupted_by", expected) != expected:
            failures.append("summary.json says interrupted %r by %r, not by %s" % (
                summary.get("interrupted"), summary.get("interrupted_by"), expected))
        said_left = re.search(r"^left to upload: +(\d+) batches", stdout, re.M)
        left_said = int(said_left.group(1)) if said_left else 0
        in_db = waiting_batches(r.out)
        if left_said != in_db:
            failures.append("left to upload: said %d batches, the queue database holds %d" % (left_said, in_db))
    text.append("%s: exit %d, %.0f s after the signals" % (name, proc.returncode, took))
    return text, ["%s: %s" % (name, f) for f in failures]


def x_server_stopped(src, build, work):
    """The run's private X server stopped (SIGSTOP) as the screenshot is taken: the screenshot
    fails within its bounds, the run says why and resumes its X server, so that quorvalen still
    stops in order (the screenshot the only program failed) and what it recorded is uploaded."""
    r = Row(src, build, work, "x-stopped", "x-stopped")
    text = ["---- the private X server stopped during the screenshot"]
    failures = []
    run = Watched(r.command("8"), r.env)
    proc = run.proc
    xvfb = None
    if not wait_until(lambda: os.path.exists(r.mark), proc, DEADLINE):
        failures.append("the screenshot was not taken (within %d s, or before the run ended)" % DEADLINE)
    else:
        auth = os.path.join(r.out, "Xauthority").encode()
        for entry in os.listdir("/proc"):
            try:
                with open("/proc/%s/cmdline" % entry, "rb") as f:
                    args = f.read().split(b"\0")
            except OSError:
                continue
            if args[0].endswith(b"Xvfb") and auth in args:
                xvfb = int(entry)
        if xvfb is None:
            failures.append("the run's X server was not found")
        else:
            os.kill(xvfb, signal.SIGSTOP)
    with open(r.go, "w"):
        pass
    started = time.monotonic()
    stdout, stderr = run.end(failures, "its X server's stop")
    text += ["  " + line for line in stderr.splitlines()] + [stdout]
    last = stdout.strip().splitlines()[-1] if stdout.strip() else ""
    if proc.returncode != 1 or not re.search(r"^result: +a program failed: the screenshot exited 4 ", last):
        failures.append("exit %d, the result does not name the screenshot alone: %r" % (proc.returncode, last))
    if not re.search(r"X server \(pid \d+\) is stopped .*: resumed", stderr):
        failures.append("the run does not say its X server was stopped")
    said_left = re.search(r"^left to upload: +(\d+) batches", stdout, re.M)
    if (int(said_left.group(1)) if said_left else 0) != waiting_batches(r.out):
        failures.append("left to upload: said %s, the queue database holds %d" % (
            said_left.group(1) if said_left else "nothing", waiting_batches(r.out)))
    left = run_processes(r.token)
    if left:
        failures.append("processes left: %s" % "; ".join(left))
    text.append("x-stopped: exit %d, %.0f s after the X server's stop" % (proc.returncode, time.monotonic() - started))
    return text, ["x-stopped: %s" % f for f in failures]


# An X server that cannot start: it says why and ends at once.
DYING_XVFB = """#!/bin/sh
echo "(EE) Fatal server error: (EE) no screens found (a stand-in)" >&2
exit 1
"""


def xvfb_dies(src, build, work):
    """A private X server that ends as it starts: the run says so with its reason at once (it
    does not wait out its time for the server), ends with 1 and leaves no process."""
    r = Row(src, build, work, "xvfb-dies", "none")
    write_script(os.path.join(r.bin, "Xvfb"), DYING_XVFB)
    failures = []
    run = Watched(r.command("60"), r.env)
    stdout, stderr = run.end(failures, "its start")
    text = ["---- an X server that ends as it starts"] + ["  " + line for line in stderr.splitlines()] + [stdout]
    if run.proc.returncode != 1 or not re.search(r"^run: Xvfb ended as it started \(exit 1: .*no screens found "
                                                  r"\(a stand-in\); see .*xvfb\.log\)$", stderr, re.M):
        failures.append("exit %d, said %r" % (run.proc.returncode, stderr[-500:]))
    left = run_processes(r.token)
    if left:
        failures.append("processes left: %s" % "; ".join(left))
    return text, ["xvfb-dies: %s" % f for f in failures]


def main():
    src, build = sys.argv[1], sys.argv[2]
    wanted = sys.argv[3:]
    if private_shm() is None:
        print("skipped: no private /dev/shm and process table here (every row but one needs them)")
        return 0
    work = os.path.join(build, "run-signals-test")
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    rows = [row for row in ROWS if not wanted or row[0] in wanted]
    failures = []
    # Each run in a /dev/shm and a process table of its own: a few at once do not meet.
    with concurrent.futures.ThreadPoolExecutor(max_workers=3) as pool:
        jobs = [pool.submit(run_row, src, build, work, row) for row in rows]
        if not wanted or "x-stopped" in wanted:
            jobs.append(pool.submit(x_server_stopped, src, build, work))
        if not wanted or "xvfb-dies" in wanted:
            jobs.append(pool.submit(xvfb_dies, src, build, work))
        for job in jobs:
            text, found = job.result()
            print("\n".join(text), flush=True)
            failures += found
    if failures:
        print("FAILED:\n  " + "\n  ".join(failures))
        return 1
    print("ok: %d rows" % len(jobs))
    return 0


if __name__ == "__main__":
    sys.exit(main())
