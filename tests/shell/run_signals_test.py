#!/usr/bin/env python3
"""scripts/run as a terminal's foreground job: a table of stop signals (SIGINT as Ctrl-C sends
it, SIGTERM, SIGHUP as a closed terminal sends it, SIGQUIT as Ctrl-\\ sends it; one, or two, one
after the other or together as one event sends them; SIGKILL) sent to the run's whole process
group at each of its moments: the namespaces' probe, the build, the entry into its namespaces,
the X server's start, the session bus's start, the layout, a slow cloud's start, the race, the
screenshot, the feed's stop, the wait for the uploads, the look at the session bus and the run's
very end, its verdict said. Each row checks the exit code, that the result (the summary, when
anything was started) reaches standard output and summary.txt, none of it a step's file and no
error's raw text, what summary.json says interrupted the run, that "left to upload" (nothing
when not said) is what the queue database holds, that nothing was started after a stop before
the race, and that no process of the run is left. A program that cannot be started, before the
race or in it, is named in the result. A run started with SIGHUP ignored (nohup) runs on, and
so do its programs.
A SIGKILL with the run's keeper held before it takes a session of its own, and in the build with
the keeper held so: the run takes --out and starts nothing till then, and what it started ends
without it.
Then: Ctrl-Z in the race, and SIGCONT 5 s later (the run and its programs stopped, then resumed,
the race run to its end); the run's standard output closed; the run's private X server stopped
as the screenshot is taken (the run ends all the same, in bounded time, and says why); one that
ends as it starts (said at once, with its reason); and a second Ctrl-C as the session bus starts
with the run's own code in this test's process, every thread it starts held until its wait ended.

The moments are held, not guessed: a stand-in for the program that begins a moment (on the
PATH, or in a build folder of links) writes a mark and waits until the test has sent its
signals and says go; a stand-in feed holds its stop the same way.

    run_signals_test.py SOURCE_DIR BUILD_DIR [ROW ...]

Where the machine gives no private /dev/shm and process table, only the rows that need none run,
and the test ends with 77 (skipped) when they pass.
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
from run_command_test import APART, SKIPPED, cloud_pid, default_sigint, private_shm, query, queue_db, run_env, wait_until

# A deadline for each wait of the test: far past what the run takes on a machine ten times
# slower than a developer's (the run bounds its own waits; these only keep the test from hanging).
DEADLINE = 600
# How long the keeper is held before it takes its session, in the row that holds it: a run that
# does not wait for it starts its build well within this on a quiet machine.
KEEPER_HELD = 5

# A program of the run's that holds at its start when an argument matches PATTERN (a shell case
# pattern): it writes MARK, waits until GO exists, then goes on as the program. With TRAP a
# trap that takes SIGTERM, the run's stop of it is held as well.
HOLD = """#!/bin/sh
TRAP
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
# reach it first; killed with this one, as it would be with its group).
HELD_FEED_STOP = """#!/bin/sh
setpriv --pdeathsig KILL setsid REAL "$@" & feed=$!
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


# A program the run starts (python3 for its layout step, say), started with an argument that
# matches PATTERN: first removes GONE from the run's build folder (as another run's build
# relinking it would), then writes MARK; the program runs as ever.
GONE_AT = """#!/bin/sh
for a in "$@"; do
  case "$a" in
    PATTERN) rm -f "GONE"; : > "MARK"; break ;;
  esac
done
exec REAL "$@"
"""
# Where a row's program is removed (the `gone_at` of a row): by default as the layout is made.
GONE_AT_LAYOUT = ("python3", "*run_layout.py")


def fake_build(build, folder, program=None, text="", **names):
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


SIGNALS = {"INT": signal.SIGINT, "TERM": signal.SIGTERM, "HUP": signal.SIGHUP, "QUIT": signal.SIGQUIT,
           "KILL": signal.SIGKILL}
SAID = {"INT": "Ctrl-C", "TERM": "SIGTERM", "HUP": "SIGHUP", "QUIT": "Ctrl-\\"}

# (row, the moment, the signals sent there, --seconds, exit codes, lines the standard output
# holds[, more]): the moments:
#   keeper   the run's keeper held before it takes its session of its own (the tests' seam),
#            before the run took --out
#   probe    the namespaces' probe (unshare ... true), before the run started anything
#   build    the build (cmake --build), before the run started anything
#   enter    the run entering its namespaces (unshare ... scripts/run)
#   xvfb     the private X server's start
#   bus      quorvalen's session bus starting
#   layout   the layout being made (run_layout.py)
#   cloud    the loopback cloud starting, slowly: held until the run has ended (it stops it)
#   race     the race, once quorvalen is up with its queue database
#   shot     the screenshot being taken
#   stop     the feed being stopped
#   uploads  the wait for the uploads, the cloud gone, once a batch was refused
#   look     the look for programs left on quorvalen's session bus (grep), once everything else
#            is stopped in order
#   exit     the run in the terminal as Python ends, its summary said (the tests' seam)
#   shared   the race, on a run without private namespaces
#   gone     a program removed from the build folder as the layout is made (or at gone_at)
# Each signal is sent once the run has said it heard the one before, and APART after it (two
# sent at once are one event's). `more` holds what else a row asks:
#   together     the signals sent as one event sends them: while the run is stopped (SIGSTOP),
#                then SIGCONT; they reach it together
#   by           what summary.json says interrupted the run (default: the signals sent, said)
#   interrupted  what summary.json's "interrupted" says (default: 2 for two signals, else true)
#   hup_ignored  the run started with SIGHUP ignored (nohup): it runs on, and so do its programs
#   later        the files of what the run starts later than the moment: none of them is made
#   hold_stop    the program held at the moment holds the run's stop of it too (a stop cuts its
#                start short), so that a second signal finds the run stopping it
#   killed       the run killed (no result): what it started ends, --out is as it was
#   keeper_held  the run's keeper held before it takes its session of its own (the tests' seam):
#                nothing may start meanwhile, or a kill of the run's group would end it too
#   gone         the program removed from the build folder at the moment (gone): it cannot be
#                started when its turn comes, and the run says so and why (stderr)
#   gone_at      where it is removed: as the run starts this program (on the PATH) with an
#                argument that matches this pattern
#   stderr       lines the standard error holds
#   not_said     lines neither output holds
NOTHING_STARTED = r"^result: +interrupted \(%s\) before the run started anything"
BEFORE_RACE = (r"^result: +interrupted after 0 s of the \d+ s race; nothing to upload: no session was recorded: "
               r"the %s came before the race began")
# What the run starts after the race's first moments, by the files they make, in order.
LATER = ["xvfb.log", "dbus.log", "cloud.log", "layout.json", "feed.log", "quorvalen.log", "screenshot.log",
         "overlays.png"]
ROWS = [
    ("keeper-KILL", "keeper", ["KILL"], "60", (-9,), [], {"killed": True}),
    ("probe-INT", "probe", ["INT"], "60", (130,), [NOTHING_STARTED % "Ctrl-C"]),
    ("build-TERM", "build", ["TERM"], "60", (130,), [NOTHING_STARTED % "SIGTERM"]),
    ("build-QUIT", "build", ["QUIT"], "60", (130,), [NOTHING_STARTED % re.escape("Ctrl-\\")]),
    ("build-KILL", "build", ["KILL"], "60", (-9,), [], {"killed": True}),
    ("build-KILL-keeper-held", "build", ["KILL"], "60", (-9,), [], {"killed": True, "keeper_held": True}),
    ("enter-HUP", "enter", ["HUP"], "60", (3,), [BEFORE_RACE % "SIGHUP"], {"later": LATER}),
    ("enter-INT", "enter", ["INT"], "60", (3,),
     [BEFORE_RACE % "Ctrl-C", r"^exit codes: +feed not started, quorvalen not started, cloud not started, "
                              r"screenshot not taken$"], {"later": LATER}),
    ("xvfb-INT", "xvfb", ["INT"], "60", (3,), [BEFORE_RACE % "Ctrl-C"], {"later": LATER[1:]}),
    ("xvfb-TERM-TERM", "xvfb", ["TERM", "TERM"], "60", (130,),
     [r"^result: +interrupted twice before quorvalen started: nothing was recorded$"], {"hold_stop": True}),
    ("bus-INT-INT", "bus", ["INT", "INT"], "60", (130,),
     [r"^result: +interrupted twice before quorvalen started: nothing was recorded$"], {"hold_stop": True}),
    ("layout-INT", "layout", ["INT"], "60", (3,), [BEFORE_RACE % "Ctrl-C"], {"later": LATER[4:]}),
    # Cut short: no layout.json is left half made (the generic check reads it).
    ("layout-INT-INT", "layout", ["INT", "INT"], "60", (130,),
     [r"^result: +interrupted twice before quorvalen started: nothing was recorded$"], {"later": LATER[4:]}),
    # A cloud slow to start (as on a loaded machine), stopped by the run as it starts: not a
    # failure, and its status file, which it never wrote, is not read.
    ("cloud-INT", "cloud", ["INT"], "60", (3,),
     [BEFORE_RACE % "Ctrl-C", r"^uploaded: +nothing: the loopback cloud was stopped as it started$",
      r"^exit codes: +feed not started, quorvalen not started, cloud 143 \(the run's SIGTERM\), "
      r"screenshot not taken$"], {"later": LATER[3:]}),
    ("race-HUP", "race", ["HUP"], "300", (0, 3),
     [r"^interrupted: +SIGHUP after \d+ s of the 300 s race; everything was stopped in order$"]),
    # The second Ctrl-C finds the run stopping the feed (its stop held): the run's own SIGKILL
    # ends it, which is no failure of the feed's.
    ("race-INT-INT", "race", ["INT", "INT"], "300", (130,),
     [r"^interrupted: +Ctrl-C after \d+ s of the 300 s race, and again: everything was ended at once$",
      r"^exit codes: +feed 137 \(the run's SIGKILL\), quorvalen 0, cloud 0, "],
     {"not_said": [r"a program failed"]}),
    ("race-QUIT", "race", ["QUIT"], "300", (130,),
     [r"^interrupted: +Ctrl-\\ after \d+ s of the 300 s race: everything was ended at once$",
      r"^result: +interrupted \(Ctrl-\\\): everything was ended at once"]),
    ("shot-HUP-ignored", "shot", ["HUP"], "8", (0, 3), [r"^exit codes: +feed 0, quorvalen 0, cloud 0, screenshot 0$"],
     {"hup_ignored": True, "by": [], "interrupted": False}),
    ("shot-TERM", "shot", ["TERM"], "8", (0, 3), [r"^exit codes: +feed 0, quorvalen 0, cloud 0, screenshot 0$"]),
    ("shot-INT-TERM", "shot", ["INT", "TERM"], "8", (130,),
     [r"^overlays on screen: +not looked at \(second SIGTERM\)$", r"^exit codes: .*screenshot not taken$",
      r"^interrupted: +Ctrl-C after \d+ s of the 8 s race, then SIGTERM: everything was ended at once$"]),
    ("stop-INT", "stop", ["INT"], "8", (0, 3), [r"^exit codes: +feed 0, quorvalen 0, cloud 0, screenshot 0$"]),
    # A hang-up never ends everything at once; SIGHUP with SIGTERM, as a stopped job gets them
    # when its terminal is closed, is one stop.
    ("stop-HUP-HUP", "stop", ["HUP", "HUP"], "8", (0, 3),
     [r"^interrupted: +SIGHUP after \d+ s of the 8 s race; everything was stopped in order$"],
     {"by": ["SIGHUP"], "interrupted": True}),
    ("stop-HUP+TERM", "stop", ["HUP", "TERM"], "8", (0, 3),
     [r"^interrupted: +SIGHUP after \d+ s of the 8 s race; everything was stopped in order$"],
     {"together": True, "by": ["SIGHUP"], "interrupted": True}),
    ("uploads-TERM", "uploads", ["TERM"], "40", (1, 3),
     [r"^interrupted: +SIGTERM after 40 s of the 40 s race"]),
    ("uploads-INT-INT", "uploads", ["INT", "INT"], "40", (130,), [r"^result: +interrupted twice"]),
    # A Ctrl-\ once everything else was stopped in order, as the run looks at the session bus:
    # everything is ended at once all the same (the look made again, in full).
    ("look-INT-QUIT", "look", ["INT", "QUIT"], "8", (130,),
     [r"^interrupted: +Ctrl-C after \d+ s of the 8 s race, then Ctrl-\\: everything was ended at once$",
      r"^left to upload: +\d+ batches"], {"not_said": [r"cut short after"]}),
    # Signals as Python ends the run in the terminal, its verdict said: they change nothing.
    ("exit-INT+QUIT", "exit", ["INT", "QUIT"], "8", (0, 3), [r"^exit codes: +feed 0, quorvalen 0, cloud 0, "],
     {"together": True, "by": [], "interrupted": False}),
    ("shared-TERM-TERM", "shared", ["TERM", "TERM"], "300", (130,), [r"^result: +interrupted twice"]),
    # A program that cannot be started once the run has started others: said with its reason,
    # and the run stops in order with its summary, as when a program fails.
    ("gone-screenshot", "gone", [], "8", (1,),
     [r"^result: +a program failed: the screenshot could not be started \(",
      r"^exit codes: +feed 0, quorvalen 0, cloud 0, screenshot not taken$"],
     {"gone": "tools/x_screenshot", "by": [], "interrupted": False,
      "stderr": [r"^run: could not start the screenshot \(.*/tools/x_screenshot: No such file or directory\)$"]}),
    # The same before the race: the feed, and the desktop's colour right after the X server's start.
    ("gone-feed", "gone", [], "8", (1,),
     [r"^result: +a program failed: the feed could not be started \(",
      r"^exit codes: +feed not started, quorvalen not started, cloud 0, screenshot not taken$"],
     {"gone": "tools/sim_feed", "by": [], "interrupted": False,
      "stderr": [r"^run: could not start the feed \(.*/tools/sim_feed: No such file or directory\)$"]}),
    ("gone-desktop-colour", "gone", [], "8", (1,),
     [r"^result: +a program failed: the desktop's colour could not be started \(",
      r"^exit codes: +feed not started, quorvalen not started, cloud not started, screenshot not taken$"],
     {"gone": "tools/x_screenshot", "gone_at": ("Xvfb", "-displayfd"), "by": [], "interrupted": False,
      "stderr": [r"^run: could not start the desktop's colour \(.*/tools/x_screenshot: No such file or "
                 r"directory\)$"]}),
    ("gone-quorvalen", "gone", [], "8", (1,),
     [r"^result: +a program failed: quorvalen could not be started \(",
      r"^overlays on screen: +not looked at \(quorvalen could not be started\)$",
      # The feed, stopped as it started, may not have set its own stop yet.
      r"^exit codes: +feed (0|143 \(the run's SIGTERM\)), quorvalen not started, cloud 0, screenshot not taken$"],
     {"gone": "quorvalen", "by": [], "interrupted": False,
      "stderr": [r"^run: could not start quorvalen \(.*/quorvalen: No such file or directory\)$"]}),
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
    def __init__(self, src, build, work, name, moment, hold_stop=False):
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
        held = {"MARK": self.mark, "GO": self.go, "TRAP": "trap : TERM" if hold_stop else ""}
        if moment in ("probe", "enter"):
            pattern = "true" if moment == "probe" else "*/scripts/run"
            write_script(os.path.join(self.bin, "unshare"), HOLD, PATTERN=pattern, REAL=shutil.which("unshare"),
                         **held)
        elif moment in ("build", "keeper"):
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
        elif moment == "look":
            write_script(os.path.join(self.bin, "grep"), HOLD, PATTERN="-lsxzF", REAL=shutil.which("grep"), **held)
        elif moment == "exit":
            self.env["QV_RUN_TEST_EXIT_HOLD"] = self.go
        elif moment == "cloud":
            self.build_dir = fake_build(build, os.path.join(self.dir, "build"), "fake_cloud_server", HOLD,
                                        PATTERN="--status", **held)
            self.args = ["--no-build", "--build-dir", self.build_dir]
        elif moment in ("shot", "x-stopped"):
            self.build_dir = fake_build(build, os.path.join(self.dir, "build"), "x_screenshot", HOLD,
                                        PATTERN="--out", **held)
            self.args = ["--no-build", "--build-dir", self.build_dir]
        elif moment == "gone":
            self.build_dir = fake_build(build, os.path.join(self.dir, "build"))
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


def ignore_sighup():
    # As nohup starts a command.
    default_sigint()
    signal.signal(signal.SIGHUP, signal.SIG_IGN)


class Watched:
    """scripts/run as a terminal's foreground job: a process group of its own, SIGINT at its
    default action (with `hup_ignored`, SIGHUP ignored too, as nohup starts it); its standard
    output and error read as they come."""

    def __init__(self, command, env, hup_ignored=False):
        self.proc = subprocess.Popen(command, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                     start_new_session=True,
                                     preexec_fn=ignore_sighup if hup_ignored else default_sigint)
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


def sighup_ignored(pid):
    """Whether the process ignores SIGHUP (None when it is gone)."""
    try:
        with open("/proc/%d/status" % pid) as f:
            mask = re.search(r"^SigIgn:\s*([0-9a-f]+)$", f.read(), re.M).group(1)
    except (OSError, AttributeError):
        return None
    return bool(int(mask, 16) & (1 << (signal.SIGHUP - 1)))


def the_programs(token):
    """The pids of the race's programs (quorvalen, the feed, the cloud) among the run's."""
    found = {}
    for line in run_processes(token):
        pid, command = line.split(" ", 1)
        program = os.path.basename(command.split(" ", 1)[0])
        for name, program_name in (("quorvalen", "quorvalen"), ("feed", "iRacingSim64DX11.exe"),
                                   ("cloud", "fake_cloud_server")):
            if program == program_name:
                found[name] = int(pid)
    return found


def summary_text(out, failures):
    """The run's summary.txt ("" when there is none, said in `failures`)."""
    try:
        with open(os.path.join(out, "summary.txt")) as f:
            return f.read()
    except OSError as e:
        failures.append("no summary.txt: %s" % e)
        return ""


def run_row(src, build, work, row):
    name, moment, sent, seconds, codes, says = row[:6]
    more = row[6] if len(row) > 6 else {}
    r = Row(src, build, work, name, moment, more.get("hold_stop", False))
    text = ["---- %s" % name]
    failures = []
    keeper_go = os.path.join(r.dir, "keeper-go")
    if more.get("keeper_held") or moment == "keeper":
        r.env["QV_RUN_TEST_KEEPER_HOLD"] = keeper_go
    if more.get("gone"):
        program, pattern = more.get("gone_at", GONE_AT_LAYOUT)
        write_script(os.path.join(r.bin, program), GONE_AT, GONE=os.path.join(r.build_dir, more["gone"]),
                     PATTERN=pattern, MARK=r.mark, REAL=shutil.which(program))
    run = Watched(r.command(seconds), r.env, more.get("hup_ignored", False))
    proc = run.proc
    if more.get("keeper_held"):
        # The build does not start while the keeper is held (a few seconds here; the run would start
        # it at once), only once the keeper has taken its session. One that does is killed with the
        # keeper still held, as a busy machine may leave it: what that leaves is checked below.
        if wait_until(lambda: os.path.exists(r.mark), proc, KEEPER_HELD):
            failures.append("the build started before the run's keeper stood in a session of its own")
        else:
            with open(keeper_go, "w"):
                pass
    up = lambda: "quorvalen is up" in run.stderr() and os.path.exists(queue_db(r.out))
    if moment in ("race", "shared"):
        ready = up
    elif moment == "uploads":
        # The cloud ended once quorvalen is up: the batches of the session the stop closes are refused.
        ready = lambda: up() and cloud_pid(r.out) is not None
    elif moment == "keeper":
        ready = lambda: os.path.exists(keeper_go + ".held")
    elif moment == "exit":
        ready = lambda: os.path.exists(r.go + ".held")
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
        if more.get("hup_ignored"):
            programs = the_programs(r.token)
            for program in ("quorvalen", "feed", "cloud"):
                if sighup_ignored(programs.get(program, 0)) is not True:
                    failures.append("%s does not ignore SIGHUP (it runs as %s)" % (program, programs.get(program)))
        if more.get("together"):
            os.killpg(proc.pid, signal.SIGSTOP)
            for name_sent in sent:
                os.killpg(proc.pid, SIGNALS[name_sent])
            os.killpg(proc.pid, signal.SIGCONT)
        else:
            for i, name_sent in enumerate(sent):
                os.killpg(proc.pid, SIGNALS[name_sent])
                heard = "interrupted (%s)" % SAID.get(name_sent)
                if i + 1 < len(sent):
                    if not wait_until(lambda: heard in run.stderr(), proc, DEADLINE):
                        failures.append("the run did not say %r" % heard)
                    time.sleep(APART)
        # A cloud held as it starts stays held: the run stops it so.
        if moment != "cloud":
            with open(r.go, "w"):
                pass
    with open(keeper_go, "w"):
        pass
    signalled = time.monotonic()
    stdout, stderr = run.end(failures, "the signals")
    with open(r.go, "w"):
        pass
    if more.get("killed"):
        # What it started ends without it (within the deadline).
        deadline = time.monotonic() + DEADLINE
        while run_processes(r.token) and time.monotonic() < deadline:
            time.sleep(0.2)
    took = time.monotonic() - signalled
    text += ["  " + line for line in stderr.splitlines()] + [stdout]
    last = stdout.strip().splitlines()[-1] if stdout.strip() else ""
    if proc.returncode not in codes:
        failures.append("exit %d, not %s" % (proc.returncode, " or ".join(map(str, codes))))
    if not last.startswith("result:") and not more.get("killed"):
        failures.append("the result did not reach standard output: %r" % last)
    failures += ["not said: %s" % e for e in says if not re.search(e, stdout, re.M)]
    failures += ["not said on standard error: %s" % e for e in more.get("stderr", []) if not re.search(e, stderr, re.M)]
    failures += ["said: %s" % e for e in more.get("not_said", []) if re.search(e, stdout + stderr, re.M)]
    if "Traceback" in stderr or "pop_var_context" in stderr:
        failures.append("the run itself failed on the signal")
    if re.search(r"Traceback|\[Errno \d+\]|^\w+_error: ", stdout, re.M):
        failures.append("an error's raw text in the summary")
    left = [p for p in run_processes(r.token)]
    if left:
        failures.append("processes left: %s" % "; ".join(left))
    made = [f for f in more.get("later", []) if os.path.exists(os.path.join(r.out, f))]
    if made:
        failures.append("started after the stop: %s" % ", ".join(made))
    summary = None
    if moment in NO_NAMESPACES:
        if os.path.exists(r.out):
            failures.append("--out was left behind: %s" % os.listdir(r.out))
    elif not more.get("killed"):
        try:
            with open(os.path.join(r.out, "summary.json")) as f:
                summary = json.load(f)
        except (OSError, ValueError) as e:
            failures.append("no summary.json: %s" % e)
        # The result, as said, in summary.txt too.
        said = summary_text(r.out, failures)
        if last and last not in said.splitlines():
            failures.append("summary.txt does not hold the result said: %r" % said[-300:])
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
        expected = more.get("by", [SAID[s] for s in sent])
        if summary.get("interrupted") != more.get("interrupted", 2 if len(sent) == 2 else True) or \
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


def run_main(src):
    """The run itself (scripts/run_main.py), imported here."""
    sys.dont_write_bytecode = True  # nothing written into the source folder
    sys.path.insert(0, os.path.join(src, "scripts"))
    import run_main
    return run_main


# The run's programs by their process names (the feed runs under the simulator's).
PROGRAM_NAMES = {"quorvalen": "quorvalen", "iRacingSim64DX11.exe": "the feed", "fake_cloud_server": "the cloud",
                 "Xvfb": "the X server", "dbus-daemon": "the session bus"}


def paused(src, build, work):
    """Ctrl-Z in the middle of the race (SIGTSTP to the run's process group, as a terminal sends
    it): the run stops, and with it its programs, each in a session of its own that the
    terminal's signal does not reach; they stay stopped until SIGCONT (fg) 5 s later resumes
    them all, and the race then runs to its end: recorded and uploaded, exit 0."""
    r = Row(src, build, work, "pause", "none")
    text = ["---- Ctrl-Z in the race, then fg"]
    failures = []
    run = Watched(r.command("40"), r.env)
    proc = run.proc
    programs = {}
    process_state = run_main(src).process_state

    def states():
        return {name: process_state(pid) for name, pid in programs.items()}
    if not wait_until(lambda: "quorvalen is up" in run.stderr() and os.path.exists(queue_db(r.out)), proc, DEADLINE):
        failures.append("quorvalen was not up (within %d s, or before the run ended)" % DEADLINE)
    else:
        for line in run_processes(r.token):
            pid, command = line.split(" ", 1)
            name = PROGRAM_NAMES.get(os.path.basename(command.split(" ", 1)[0]))
            if name:
                programs[name] = int(pid)
        programs["the run"] = proc.pid
        os.killpg(proc.pid, signal.SIGTSTP)
        all_stopped = lambda: set(states().values()) == {"T"}
        if len(programs) != len(PROGRAM_NAMES) + 1:
            failures.append("not every program found: %s" % sorted(programs))
        elif not wait_until(all_stopped, proc, DEADLINE):
            failures.append("not stopped by the Ctrl-Z: %s" % states())
        else:
            time.sleep(5)
            if not all_stopped():
                failures.append("not stopped 5 s after the Ctrl-Z: %s" % states())
        try:
            os.killpg(proc.pid, signal.SIGCONT)
        except ProcessLookupError:
            pass  # the run ended: said below
        if not wait_until(lambda: "T" not in states().values(), proc, DEADLINE):
            failures.append("not resumed by SIGCONT: %s" % states())
    stdout, stderr = run.end(failures, "SIGCONT")
    text += ["  " + line for line in stderr.splitlines()] + [stdout]
    last = stdout.strip().splitlines()[-1] if stdout.strip() else ""
    if proc.returncode != 0 or not re.search(r"^result: +recorded and uploaded$", last):
        failures.append("exit %d: %r" % (proc.returncode, last))
    if "interrupted" in stdout or "Traceback" in stderr:
        failures.append("the Ctrl-Z was taken for a stop, or failed the run")
    left = run_processes(r.token)
    if left:
        failures.append("processes left: %s" % "; ".join(left))
    return text, ["pause: %s" % f for f in failures]


def closed_output(src, build, work):
    """scripts/run with its standard output closed (>&-), its --help and a short race: passed
    over as a full output is (no traceback, the same exit code), the summary in summary.txt."""
    r = Row(src, build, work, "closed-stdout", "none")
    failures = []
    closed = ["sh", "-c", 'exec "$@" >&-', "sh"]
    helped = subprocess.run(closed + [os.path.join(src, "scripts", "run"), "--help"], env=r.env,
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, timeout=DEADLINE)
    if helped.returncode != 0 or helped.stderr:
        failures.append("--help: exit %d, said %r" % (helped.returncode, helped.stderr[-500:]))
    r.prefix = closed
    run = Watched(r.command("8"), r.env)
    stdout, stderr = run.end(failures, "its start")
    text = ["---- standard output closed"] + ["  " + line for line in stderr.splitlines()]
    if run.proc.returncode not in (0, 3) or "Traceback" in stderr or "Exception" in stderr or stdout:
        failures.append("exit %d, said %r" % (run.proc.returncode, (stdout + stderr)[-1000:]))
    summary = summary_text(r.out, failures)
    if not re.search(r"^result: ", summary, re.M):
        failures.append("summary.txt holds no result: %r" % summary[-300:])
    left = run_processes(r.token)
    if left:
        failures.append("processes left: %s" % "; ".join(left))
    return text, ["closed-stdout: %s" % f for f in failures]


# A session bus that never says its address.
SILENT_BUS = """#!/bin/sh
exec sleep 600
"""


def bus_reader(src, work):
    """A second Ctrl-C while the session bus starts, in the worst order, in this process: the
    run's Race.start_bus with the run's own code, both Ctrl-Cs waiting on its control pipe, and
    every thread the run starts held until its wait has ended (as a busy machine may leave it).
    The wait ends with the second Ctrl-C, and nothing of it goes on afterwards: no thread fails
    reading a descriptor the run closed, none is left reading one. Returns its failures."""
    bin_dir = os.path.join(work, "bus-reader-bin")
    out = os.path.join(work, "bus-reader-out")
    for folder in (bin_dir, out):
        shutil.rmtree(folder, ignore_errors=True)
        os.makedirs(folder)
    write_script(os.path.join(bin_dir, "dbus-daemon"), SILENT_BUS)
    os.environ["PATH"] = bin_dir + os.pathsep + os.environ.get("PATH", "")
    the_run = run_main(src)
    held, failed = [], []

    class HeldThread(threading.Thread):
        def start(self):
            held.append(self)
    the_run.threading = type("held_threading", (), {"Thread": HeldThread, "Lock": threading.Lock})
    threading.excepthook = lambda args: failed.append("a thread of the run failed: %r" % (args.exc_value,))
    control_read, control_write = os.pipe()
    os.write(control_write, b"Ctrl-C\nCtrl-C\n")
    run = the_run.Run(the_run.Signals(control_fd=control_read), stop_means_abort=False)
    race = the_run.Race(run, {"out": out, "screenshot": "", "paths": {}})
    try:
        race.start_bus()
        failed.append("the wait for the bus did not end with the second Ctrl-C")
    except the_run.StopNow:
        pass
    finally:
        run.clean_up()
    for thread in held:
        threading.Thread.start(thread)
        thread.join(10)
        if thread.is_alive():
            failed.append("a thread of the run still reads after its wait ended")
    return failed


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


def bus_reader_row(src, work):
    """bus_reader in a process of its own (it sets the run's signal handlers there)."""
    r = subprocess.run([sys.executable, os.path.abspath(__file__), "--bus-reader", src, work], stdout=subprocess.PIPE,
                       stderr=subprocess.PIPE, text=True, timeout=DEADLINE)
    found = [line for line in r.stdout.splitlines() if line.strip()]
    if r.returncode != 0 and not found:
        found = ["exit %d" % r.returncode]
    text = ["---- a second Ctrl-C as the session bus starts, its reader held"] + [
        "  " + line for line in r.stderr.splitlines()]
    return text, ["bus-reader: %s" % f for f in found]


# The moments whose rows need no private namespaces: the run ends there before it starts
# anything of the race's (a feed would use the machine's simulator names).
NO_NAMESPACES = ("keeper", "probe", "build")


def main():
    if sys.argv[1] == "--bus-reader":
        failed = bus_reader(sys.argv[2], sys.argv[3])
        print("\n".join(failed))
        return 1 if failed else 0
    src, build = sys.argv[1], sys.argv[2]
    wanted = sys.argv[3:]
    work = os.path.join(build, "run-signals-test")
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    rows = [row for row in ROWS if not wanted or row[0] in wanted]
    extra = [(name, function) for name, function in (("x-stopped", x_server_stopped), ("pause", paused),
                                                      ("closed-stdout", closed_output), ("xvfb-dies", xvfb_dies),
                                                      ("bus-reader", None))
             if not wanted or name in wanted]
    # Where the machine gives no private /dev/shm and process table, the rows that need them are
    # not run, and the test says so as skipped.
    skipped = []
    if private_shm() is None:
        skipped = [row[0] for row in rows if row[1] not in NO_NAMESPACES] + [
            name for name, _ in extra if name not in ("xvfb-dies", "bus-reader")]
        rows = [row for row in rows if row[0] not in skipped]
        extra = [(name, function) for name, function in extra if name not in skipped]
    failures = []
    # Each run in a /dev/shm and a process table of its own: a few at once do not meet.
    with concurrent.futures.ThreadPoolExecutor(max_workers=3) as pool:
        jobs = [pool.submit(run_row, src, build, work, row) for row in rows]
        jobs += [pool.submit(bus_reader_row, src, work) if function is None else
                 pool.submit(function, src, build, work) for _, function in extra]
        for job in jobs:
            text, found = job.result()
            print("\n".join(text), flush=True)
            failures += found
    if failures:
        print("FAILED:\n  " + "\n  ".join(failures))
        return 1
    if skipped:
        print("skipped: %d rows (no private /dev/shm and process table here): %s; %d rows ran" % (
            len(skipped), ", ".join(skipped), len(jobs)))
        return SKIPPED
    print("ok: %d rows" % len(jobs))
    return 0


if __name__ == "__main__":
    sys.exit(main())
