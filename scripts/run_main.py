"""scripts/run itself: everything it does once its signal handlers are set (see scripts/run, whose
header is its help). One process owns the terminal and every stop signal for the whole run."""
import datetime
import fcntl
import glob
import json
import os
import re
import secrets
import select
import shutil
import signal
import sqlite3
import stat
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SCRIPTS = os.path.join(HERE, "scripts")
# The run's own steps in Python (the layout, the summary, the user-interface client): the python3
# the PATH names, as a command typed in the terminal would find it.
PYTHON = shutil.which("python3") or sys.executable
PROGRAMS = ["quorvalen", "sim_feed", "fake_cloud_server", "x_screenshot"]
# The signals that stop the run, by the names it says: the first ends the race and stops
# everything in order; a second ends everything at once, and so does a Ctrl-\ at any time. A
# hang-up (the terminal closed) never does: nobody is left at the terminal to have asked for it.
STOP_SIGNALS = {signal.SIGINT: "Ctrl-C", signal.SIGTERM: "SIGTERM", signal.SIGHUP: "SIGHUP", signal.SIGQUIT: "Ctrl-\\"}
HANG_UP = "SIGHUP"
QUIT = "Ctrl-\\"
# Ctrl-Z (SIGTSTP): the run stops with its programs until it is resumed (fg, bg).
PAUSE = "pause"
# Stop signals that come this close together (seconds) are one event's and count as one: a
# terminal's close sends SIGHUP from the kernel and from the shell, and to a stopped job SIGHUP
# with SIGTERM.
TOGETHER = 0.25

# How long the run waits, at most, for each thing (seconds). Generous: on a busy machine a
# program can take many seconds to start.
START_LIMIT = 120      # the X server, the session bus, the cloud: until they are ready
STEP_LIMIT = 120       # a step of the run's own (the layout, the summary, ...)
SHOT_LIMIT = 120       # the screenshot
UPLOAD_LIMIT = 30      # the uploads after the race
HELLO_LIMIT = 30       # one look at quorvalen's user-interface socket
BUS_LOOK_LIMIT = 10    # the look for programs left on quorvalen's session bus
STOP_LIMITS = {"feed": 20, "quorvalen": 30, "cloud": 10, "session bus": 10, "X server": 10}
AT_ONCE_LIMIT = 15     # the programs' stop after a second signal
KEEPER_LIMIT = 30      # the stop of what a killed run left, before it is killed too
INNER_GRACE = 120      # how long the namespace's run may take to end after a second signal


class Abort(Exception):
    """A signal before the run started anything: it ends with nothing started."""


class StopNow(Exception):
    """The second signal: everything is ended at once."""


class Finished(Exception):
    """The run ends with this exit code (said before it is raised)."""

    def __init__(self, code):
        super().__init__(code)
        self.code = code


class StartFailed(Finished):
    """A program or step of the race that failed as it started (said before it is raised; `what`
    names it for the summary, or is empty when its exit code there names it already). The race
    ends there: what is up is stopped in order, and the summary gives the verdict (exit 1)."""

    def __init__(self, what):
        super().__init__(1)
        self.what = what


class CannotStart(StartFailed):
    """A program or step that could not be started (its file gone or being rewritten by a build,
    say), said with the system's reason. Before the race (the build, say) it ends the run (exit 1);
    in the race, as any failed start there."""

    def __init__(self, name):
        super().__init__("%s could not be started" % name)
        self.name = name


# ---- the terminal: only the run writes to it ----
_write_lock = threading.Lock()


def write(stream, text):
    """Writes to the terminal (or whatever the run's output is); a terminal that is gone (closed,
    a pipe no one reads) is passed over: the run still ends in order and writes its files."""
    with _write_lock:
        try:
            stream.write(text)
            stream.flush()
        except (OSError, ValueError):
            pass


def log(text):
    write(sys.stderr, "run: %s\n" % text)


def usage_error(text):
    write(sys.stderr, "run: %s\n" % text)
    raise Finished(2)


_stopped_for = 0.0  # how long the run was stopped (Ctrl-Z)


def now():
    """The run's clock, which does not count the time the run was stopped: its bounded waits
    and its race time count only the time it ran."""
    return time.monotonic() - _stopped_for


def stopped(hold):
    """Runs `hold`, which returns once the run is resumed; the time it took is not counted."""
    global _stopped_for
    began = time.monotonic()
    hold()
    _stopped_for += time.monotonic() - began


def stop_self():
    """Stops this process as Ctrl-Z stops a job (the shell says "Stopped"); returns once it is
    resumed. In a process group no shell controls, where the kernel drops a SIGTSTP, SIGSTOP."""
    try:
        parent = os.getppid()
        controlled = os.getsid(parent) == os.getsid(0) and os.getpgid(parent) != os.getpgid(0)
    except OSError:
        controlled = False
    if not controlled:
        os.kill(os.getpid(), signal.SIGSTOP)
        return
    handler = signal.signal(signal.SIGTSTP, signal.SIG_DFL)
    try:
        os.kill(os.getpid(), signal.SIGTSTP)
    finally:
        signal.signal(signal.SIGTSTP, handler)


class Signals:
    """The stop signals, heard as they come: a handler that only notes them, with when (and
    wakes a wait through a pipe), read at the run's waits. Those that come together count as one,
    and a hang-up after the first stop is passed over. A signal ignored when the run started
    stays ignored. A control pipe from the run outside the private namespaces brings the stops it
    heard, as their names, one a line, and its Ctrl-Z and resumption ("pause", "resume"); its end
    (that run gone) counts as a stop."""

    def __init__(self, control_fd=None, early=()):
        self.heard = []
        self.stops = 0
        self.last_at = None
        self.read_fd, self.write_fd = os.pipe()
        os.set_blocking(self.read_fd, False)
        os.set_blocking(self.write_fd, False)
        self.control_fd = control_fd
        self.inside = control_fd is not None
        self.control_text = b""
        self.control_lines = []
        if control_fd is not None:
            os.set_blocking(control_fd, False)
        signal.set_wakeup_fd(self.write_fd, warn_on_full_buffer=False)
        # Ctrl-Z reaches the run in the terminal only; the one inside hears it from that one.
        handled = list(STOP_SIGNALS) + ([] if self.inside else [signal.SIGTSTP])
        for number in handled:
            if signal.getsignal(number) != signal.SIG_IGN:
                signal.signal(number, self._note)
        # Those heard before these handlers were set (scripts/run's own), taken once these are.
        self.heard[:0] = [(STOP_SIGNALS.get(number, "signal %d" % number), at) for number, at in list(early)]

    def _note(self, number, frame):
        self.heard.append((PAUSE if number == signal.SIGTSTP else STOP_SIGNALS.get(number, "signal %d" % number),
                           time.monotonic()))

    def wait(self, seconds):
        """Sleeps up to `seconds`, woken early by a signal or a word from the control pipe.
        Returns what was heard since the last call: stops and PAUSE."""
        fds = [self.read_fd] + ([self.control_fd] if self.control_fd is not None else [])
        if seconds > 0 and not self.heard and not self.control_lines:
            try:
                select.select(fds, [], [], seconds)
            except InterruptedError:
                pass
        try:
            while os.read(self.read_fd, 512):
                pass
        except BlockingIOError:
            pass
        heard, self.heard = self.heard, []
        events = []
        for name, at in heard:
            together = self.last_at is not None and at - self.last_at < TOGETHER
            if name != PAUSE and name != QUIT and (together or (name == HANG_UP and self.stops)):
                continue
            if name != PAUSE:
                self.stops += 1
                self.last_at = at
            events.append(name)
        # The words up to a Ctrl-Z; those after it are the hold's (see hold).
        self.read_control()
        while self.control_lines:
            word = self.control_lines.pop(0)
            if word != "resume":
                events.append(word)
            if word == PAUSE:
                break
        return events

    def read_control(self):
        """The whole lines the control pipe holds now, into control_lines."""
        if self.control_fd is None:
            return
        try:
            while True:
                chunk = os.read(self.control_fd, 512)
                if not chunk:
                    # The run outside is gone: nobody can send a stop any more; it counts as one.
                    os.close(self.control_fd)
                    self.control_fd = None
                    self.control_lines.append("the outside run's end")
                    break
                self.control_text += chunk
        except BlockingIOError:
            pass
        *lines, self.control_text = self.control_text.split(b"\n")
        self.control_lines += [line.decode(errors="replace") for line in lines if line]

    def hold(self):
        """Ctrl-Z: returns once the run is resumed. The run in the terminal stops itself, as a job
        does; the one inside its private namespaces waits for the word of the run outside (which
        is stopped meanwhile), or its end, keeping the words that come before it for later."""
        if not self.inside:
            stop_self()
            return
        while True:
            if "resume" in self.control_lines:
                at = self.control_lines.index("resume")
                del self.control_lines[at]
                return
            if self.control_fd is None:
                return
            select.select([self.control_fd], [], [])
            self.read_control()


class Child:
    """A program or step of the run's, in a session (and process group) of its own, so that the
    terminal's signals reach the run only."""

    def __init__(self, name, proc, keeper=None):
        self.name = name
        self.proc = proc
        self.pid = proc.pid
        self.keeper = keeper  # told of its group's end
        self.log = ""     # its output's file in the run's folder, for a program
        self.code = None  # its exit code as text ("0", "1", "143" when a signal ended it) once ended
        self.sent = set()  # the signals the run sent its group to end it
        self.hung = False  # killed when it did not end within its time
        self.signal = None  # the signal that ended it, if one did

    def exited(self):
        """Whether it has ended. Its whole process group is ended with it (anything it left),
        before it is reaped: till then its group's number cannot be taken by another."""
        if self.code is not None:
            return True
        try:
            if os.waitid(os.P_PID, self.pid, os.WEXITED | os.WNOHANG | os.WNOWAIT) is None:
                return False
        except ChildProcessError:
            pass  # reaped already
        self.signal_group(signal.SIGKILL)
        if self.keeper is not None:
            self.keeper.say("- %d" % self.pid)
        returncode = self.proc.wait()
        self.code = str(128 - returncode if returncode < 0 else returncode)
        self.signal = -returncode if returncode < 0 else None
        return True

    def ended_by_run(self):
        """Whether the run's own signal ended it (its SIGTERM, or its SIGKILL when everything was
        ended at once), not a fault of its own: one that did not end within its time is hung."""
        return self.signal is not None and self.signal in self.sent and not self.hung

    def result(self):
        """Its exit code as the summary takes it: the code, or "hung"."""
        return "hung" if self.hung else self.code

    def terminate(self, cont=True):
        """Asks its process group to end (SIGTERM), and with `cont` wakes a stopped one to hear it."""
        self.sent.add(signal.SIGTERM)
        self.signal_group(signal.SIGTERM)
        if cont:
            self.signal_group(signal.SIGCONT)

    def kill(self, hung=False):
        """Ends its process group at once and reaps it; `hung`: as one that did not end in time."""
        self.hung = self.hung or hung
        self.sent.add(signal.SIGKILL)
        self.signal_group(signal.SIGKILL)
        self.proc.wait()
        self.exited()

    def signal_group(self, number):
        try:
            os.killpg(self.pid, number)
        except (ProcessLookupError, PermissionError):
            pass


def tell(fd, word):
    """Writes `word` as a line to the pipe `fd`; one whose reader is gone takes nothing."""
    try:
        os.write(fd, (word + "\n").encode())
    except OSError:
        pass


class Keeper:
    """What the run started, ended when the run is killed (kill -9) before it could end it: a
    process of its own, in a session of its own (out of the terminal's and the run's process
    group's reach), told through a pipe of each process group the run starts and ends, and once
    --out is the race's. When the pipe closes without the run's last word, the run is gone: the
    groups it left get SIGTERM (the stop the run gives them), SIGKILL after KEEPER_LIMIT s, and an
    --out the race had not taken is left as it was. The run starts nothing until the keeper has
    said, on a pipe of its own, that it stands in its own session: till then it is in the run's
    process group, and a kill of that group (kill -9 of the job) would end it with the run."""

    def __init__(self, out_folder):
        self.fd = None
        read_fd, write_fd = os.pipe()
        stood_read, stood_write = os.pipe()
        try:
            pid = os.fork()
        except OSError:
            for fd in (read_fd, write_fd, stood_read, stood_write):
                os.close(fd)
            return
        if pid == 0:
            try:
                os.close(write_fd)
                os.close(stood_read)
                keep(read_fd, out_folder, stood_write)
            finally:
                os._exit(0)
        os.close(read_fd)
        os.close(stood_write)
        # Its word, or the pipe's end when it is gone before it could say it: then the run goes on
        # without one, as where it cannot be forked.
        said = b""
        try:
            while not said.endswith(b"\n"):
                chunk = os.read(stood_read, 64)
                if not chunk:
                    break
                said += chunk
        finally:
            os.close(stood_read)
        if said != b"standing\n":
            os.close(write_fd)
            try:
                os.waitpid(pid, 0)
            except ChildProcessError:
                pass
            return
        self.fd, self.pid = write_fd, pid

    def say(self, word):
        if self.fd is not None:
            tell(self.fd, word)

    def done(self):
        """The run's last word: it ended everything itself."""
        if self.fd is not None:
            self.say("done")
            os.close(self.fd)
            self.fd = None
            try:
                os.waitpid(self.pid, 0)
            except ChildProcessError:
                pass


def keep(read_fd, out_folder, stood_fd):
    """The keeper's own life (see Keeper)."""
    hold_until = os.environ.get("QV_RUN_TEST_KEEPER_HOLD")
    if hold_until:
        # The tests' seam: the keeper held, before it takes its session, until that file exists
        # (it makes FILE.held as it begins to wait).
        open(hold_until + ".held", "w").close()
        until = time.monotonic() + 600
        while not os.path.exists(hold_until) and time.monotonic() < until:
            time.sleep(0.05)
    os.setsid()
    tell(stood_fd, "standing")
    os.close(stood_fd)
    signal.set_wakeup_fd(-1)
    for number in list(STOP_SIGNALS) + [signal.SIGTSTP]:
        if signal.getsignal(number) != signal.SIG_IGN:
            signal.signal(number, signal.SIG_DFL)
    null = os.open(os.devnull, os.O_RDWR)
    for fd in (0, 1, 2):
        os.dup2(null, fd)
    groups = set()
    said = b""
    while True:
        chunk = os.read(read_fd, 4096)
        if not chunk:
            break
        *lines, said = (said + chunk).split(b"\n")
        for line in lines:
            word, _, rest = line.decode().partition(" ")
            if word == "done":
                return
            if word == "keep":
                out_folder.keep = True
            elif word == "made":
                out_folder.made = json.loads(rest)
            elif word == "lock":
                out_folder.lock_made = True
            elif word == "+":
                groups.add(int(rest))
            elif word == "-":
                groups.discard(int(rest))
    for number in (signal.SIGTERM, signal.SIGCONT):
        for group in groups:
            try:
                os.killpg(group, number)
            except OSError:
                pass
    until = time.monotonic() + KEEPER_LIMIT
    while groups and time.monotonic() < until:
        for group in list(groups):
            try:
                os.killpg(group, 0)
            except ProcessLookupError:
                groups.discard(group)
            except OSError:
                pass
        time.sleep(0.05)
    for group in groups:
        try:
            os.killpg(group, signal.SIGKILL)
        except OSError:
            pass
    out_folder.leave_as_it_was()


class Run:
    def __init__(self, signals, stop_means_abort, keeper=None):
        self.signals = signals
        self.stop_means_abort = stop_means_abort
        self.keeper = keeper
        self.stopped_by = []      # the stop signals heard, in order
        self.ending = False       # ending everything at once
        self.decided = False      # everything has ended and the verdict is given: a stop changes nothing
        self.children = []        # every program and step started, for the last clean-up

    # ---- signals ----
    def tick(self, seconds=0.0):
        """A pause of the run's (a wait's step): the signals heard become a stop (the first) or a
        stop now (the second, or a Ctrl-\\); a Ctrl-Z stops the run with its programs. Before
        the run has started anything, a stop ends it."""
        for name in self.signals.wait(seconds):
            if name == PAUSE:
                self.pause()
                continue
            if self.decided:
                log("interrupted (%s) once everything had ended: the summary follows as it is" % name)
                continue
            self.stopped_by.append(name)
            if self.stop_means_abort:
                raise Abort(name)
            if len(self.stopped_by) == 1 and name != QUIT:
                self.on_stop(name)
            elif not self.ending:
                self.ending = True
                log("interrupted %s(%s): ending everything at once" % ("again " if len(self.stopped_by) > 1 else "",
                                                                       name))
                raise StopNow(name)

    def on_stop(self, name):
        log("interrupted (%s): ending the race and stopping everything in order (a second Ctrl-C or SIGTERM, or "
            "a Ctrl-\\, ends everything at once)" % name)

    def pause(self):
        """Ctrl-Z: the run's programs, each in a session of its own out of the terminal's reach,
        are stopped with it (the newest first) and resumed with it (the oldest first)."""
        live = [c for c in self.children if not c.exited()]
        for child in reversed(live):
            child.signal_group(signal.SIGSTOP)
        stopped(self.signals.hold)
        for child in live:
            child.signal_group(signal.SIGCONT)

    @property
    def stopping(self):
        return bool(self.stopped_by)

    # ---- programs and steps ----
    def start(self, name, args, stdout=subprocess.DEVNULL, stderr=subprocess.STDOUT, env=None, pass_fds=()):
        try:
            proc = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=stdout, stderr=stderr, env=env,
                                    pass_fds=tuple(pass_fds), start_new_session=True)
        except OSError as e:
            log("could not start %s (%s: %s)" % (name, args[0], reason(e)))
            raise CannotStart(name)
        child = Child(name, proc, self.keeper)
        if self.keeper is not None:
            self.keeper.say("+ %d" % proc.pid)
        self.children.append(child)
        return child

    def step(self, name, args, out_path=None, limit=STEP_LIMIT, env=None, relay=False, pass_fds=()):
        """Runs one of the run's own steps to its end (a first stop lets it end; a second ends it),
        at most `limit` seconds (then it is ended, and said). Its output goes to `out_path`, else it
        is read by the run: returned, or with `relay` written to the terminal line by line by the
        run. Returns (exit code as text, or "hung"; the output read)."""
        captured = []
        reader = None
        if out_path is not None:
            with open(out_path, "wb") as f:
                child = self.start(name, args, stdout=f, env=env, pass_fds=pass_fds)
        else:
            child = self.start(name, args, stdout=subprocess.PIPE, env=env, pass_fds=pass_fds)

            def read():
                try:
                    for line in iter(child.proc.stdout.readline, b""):
                        text = line.decode(errors="replace")
                        captured.append(text)
                        if relay:
                            write(sys.stderr, text)
                except (OSError, ValueError):
                    pass
            reader = threading.Thread(target=read, daemon=True)
            reader.start()
        try:
            code = self.wait_for(child, limit)
            if code is None:
                log("%s did not end within %d s: ended" % (name, limit))
                self.end(child, 5)
                code = "hung"
        except BaseException:
            try:
                self.end(child, 10)
            except (Abort, StopNow):
                pass
            raise
        finally:
            if reader is not None:
                # Its group is ended: whatever still holds the pipe is gone, and the reader ends.
                reader.join(5)
        return code, "".join(captured)

    def check(self, name, args, limit, errors_only=False):
        """Runs a short check to its end, at most `limit` seconds (then it is ended). Returns its
        exit code as text, or None when it did not end in time, and what it wrote: both outputs,
        or with `errors_only` its standard error alone."""
        if errors_only:
            child = self.start(name, args, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
            stream = child.proc.stderr
        else:
            child = self.start(name, args, stdout=subprocess.PIPE)
            stream = child.proc.stdout
        said = []
        reader = threading.Thread(target=lambda: said.append(stream.read()), daemon=True)
        reader.start()
        try:
            code = self.wait_for(child, limit)
        finally:
            if child.code is None:
                self.end(child, 5)
        reader.join(5)
        stream.close()
        return code, (said[0] if said else b"").decode(errors="replace")

    def wait_for(self, child, limit):
        """Waits for `child` to end, up to `limit` seconds: its exit code, or None."""
        until = now() + limit
        while not child.exited():
            if now() >= until:
                return None
            self.tick(0.05)
        return child.code

    def end(self, child, limit, cont=True):
        """Stops a program: SIGTERM to its process group (and SIGCONT, for one that is stopped),
        then up to `limit` seconds; SIGKILL after that. Its exit code, or "hung"."""
        if child.exited():
            return child.result()
        child.terminate(cont)
        until = now() + limit
        while not child.exited():
            if now() >= until:
                child.kill(hung=True)
                return "hung"
            try:
                self.tick(0.05)
            except (Abort, StopNow):
                child.kill()
                raise
        return child.code

    def end_all(self, children, limit_of):
        """Stops several programs at once: SIGTERM to all, then each waited for up to its limit.
        {name: exit code or "hung"}."""
        live = [c for c in children if not c.exited()]
        for c in live:
            c.terminate()
        start = now()
        while live:
            for c in list(live):
                if c.exited():
                    live.remove(c)
                elif now() - start >= limit_of(c):
                    c.kill(hung=True)
                    live.remove(c)
            if live:
                try:
                    self.tick(0.05)
                except StopNow:
                    pass
        return {c.name: c.result() for c in children}

    def clean_up(self):
        """Whatever is still running when the run ends (a failure on the way), newest first."""
        for child in reversed(self.children):
            if not child.exited():
                child.terminate()
        until = now() + 10
        for child in reversed(self.children):
            while not child.exited() and now() < until:
                time.sleep(0.05)
            if not child.exited():
                child.kill()


# ---- the options ----
OPTIONS_WITH_VALUES = ["--seconds", "--cars", "--laps", "--time-scale", "--lap-time", "--seed", "--out",
                       "--screenshot", "--build-dir", "--jobs", "--overlays", "--screen", "--lang"]


def parse(argv, doc):
    o = {"seconds": "60", "cars": "20", "laps": "", "time_scale": "4", "lap_time": "45", "seed": "", "out": "",
         "screenshot": "", "build_dir": os.path.join(HERE, "build", "run"), "build": True, "overlays": "typical",
         "screen": "", "lang": "en", "jobs": str(len(os.sched_getaffinity(0)) or 2), "feed_extra": []}
    i = 0
    while i < len(argv):
        a = argv[i]
        if a in OPTIONS_WITH_VALUES:
            if i + 1 >= len(argv) or argv[i + 1].startswith("--"):
                usage_error("%s needs a value (see --help)" % a)
            o[a[2:].replace("-", "_")] = argv[i + 1]
            i += 2
        elif a == "--no-build":
            o["build"] = False
            i += 1
        elif a == "--":
            o["feed_extra"] = argv[i + 1:]
            break
        elif a in ("-h", "--help"):
            write(sys.stdout, doc)
            raise Finished(0)
        else:
            usage_error("unknown option %s (see --help)" % a)
    return o


def whole(option, value, lowest, highest):
    if not re.fullmatch(r"[0-9]{1,18}", value) or not lowest <= int(value) <= highest:
        usage_error("%s takes a whole number from %d to %d, not '%s'" % (option, lowest, highest, value))


def decimal(option, value, lowest, highest):
    if not re.fullmatch(r"[0-9]{1,9}(\.[0-9]{1,9})?", value) or not lowest <= float(value) <= highest:
        usage_error("%s takes a number from %s to %s, not '%s'" % (option, lowest, highest, value))


def check_values(o):
    whole("--seconds", o["seconds"], 1, 86400)
    whole("--cars", o["cars"], 1, 63)
    if o["laps"]:
        whole("--laps", o["laps"], 0, 10000)
    decimal("--time-scale", o["time_scale"], 0.1, 100)
    decimal("--lap-time", o["lap_time"], 10, 600)
    if o["seed"]:
        whole("--seed", o["seed"], 0, 999999999999999999)
    whole("--jobs", o["jobs"], 1, 4096)
    if o["overlays"] not in ("typical", "all"):
        usage_error("--overlays takes typical or all")
    if o["lang"] not in ("en", "es"):
        usage_error("--lang takes en or es")
    # The screen the layout is made for: --screen; else, with a display, the display's own (read
    # once the programs are built), else the private X server's, of the default size.
    o["screen_given"] = bool(o["screen"])
    if not o["screen"] and not os.environ.get("DISPLAY"):
        o["screen"] = "2560x1440" if o["overlays"] == "all" else "1920x1080"
    o["screen_w"] = o["screen_h"] = 0
    if o["screen"]:
        m = re.fullmatch(r"([0-9]{1,5})x([0-9]{1,5})", o["screen"])
        if not m or not 640 <= int(m.group(1)) <= 7680 or not 480 <= int(m.group(2)) <= 4320:
            usage_error("--screen takes WIDTHxHEIGHT from 640x480 to 7680x4320 (e.g. 2560x1440), not '%s'"
                        % o["screen"])
        o["screen_w"], o["screen_h"] = int(m.group(1)), int(m.group(2))
    # As the shell gives them to the feed: no leading zeros, no trailing dot.
    for key in ("seconds", "cars", "laps", "seed", "jobs"):
        if o[key]:
            o[key] = str(int(o[key]))


def reason(error):
    return error.strerror or str(error)


class OutFolder:
    """The run's output folder: new or empty, and this run's alone. A lock inside it (flock on
    .run.lock, held for as long as the run and the programs it started live) keeps a second run
    from taking the folder of a run in progress. A run that ends before it starts anything (a
    value refused, a program or the fonts missing, the build failed, a Ctrl-C) leaves --out as it
    was: the folders it made and the lock it made go again; the keeper is told of them before
    they are made, and removes them for a run killed that early."""

    def __init__(self, out):
        self.out = out
        self.made = []        # the folders made for it, deepest first
        self.lock_made = False
        self.lock_fd = None
        self.keep = False
        self.keeper = None

    def take(self):
        out = self.out
        if os.path.lexists(out) and not os.path.isdir(out):
            usage_error("--out %s is not a folder: give a new or empty folder" % out)
        d = out
        while not os.path.lexists(d):
            self.made.append(d)
            d = os.path.dirname(d)
        self.tell("made " + json.dumps(self.made))
        try:
            os.makedirs(out, exist_ok=True)
        except OSError as e:
            usage_error("--out %s cannot be written (%s): give --out a folder you can write to" % (out, reason(e)))
        lock = os.path.join(out, ".run.lock")
        if os.path.isfile(lock):
            try:
                fd = os.open(lock, os.O_RDONLY | os.O_CLOEXEC)
            except OSError:
                fd = None
            if fd is not None:
                try:
                    self.in_use(fd)
                finally:
                    os.close(fd)
        if any(name != ".run.lock" for name in os.listdir(out)):
            usage_error("--out %s is not empty (an earlier run's files?): give a new or empty folder, or remove it"
                        % out)
        new_lock = not os.path.lexists(lock)
        if new_lock:
            self.tell("lock")
        try:
            self.lock_fd = os.open(lock, os.O_WRONLY | os.O_APPEND | os.O_CREAT | os.O_CLOEXEC, 0o644)
        except OSError as e:
            usage_error("--out %s cannot be written (%s): give --out a folder you can write to" % (out, reason(e)))
        self.in_use(self.lock_fd)
        self.lock_made = new_lock

    def in_use(self, fd):
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            usage_error("--out %s is in use by another run: give another folder, or wait for that run to end"
                        % self.out)

    def hand_over(self):
        """From here the folder is the race's: kept, whatever happens."""
        self.keep = True
        self.tell("keep")

    def tell(self, word):
        if self.keeper is not None:
            self.keeper.say(word)

    def leave_as_it_was(self):
        if self.keep:
            return
        if self.lock_made:
            remove(os.path.join(self.out, ".run.lock"))
        for d in self.made:
            try:
                if os.path.lexists(d):
                    os.rmdir(d)
            except OSError:
                break


def check_screenshot(path):
    """Where the screenshot goes: a file this run can write (new, or one it replaces)."""
    if os.path.isdir(path) or path.endswith("/"):
        usage_error("--screenshot %s is a folder: give a file, e.g. %s/overlays.png" % (path, path))
    if os.path.lexists(path) and not os.path.isfile(path):
        usage_error("--screenshot %s is not a regular file: give a new file or one to replace" % path)
    new = not os.path.lexists(path)
    try:
        with open(path, "ab"):
            pass
    except OSError as e:
        usage_error("--screenshot %s cannot be written (%s): give a file in a folder you can write to"
                    % (path, reason(e)))
    if new:
        os.unlink(path)


def absolute(path):
    return path if path.startswith("/") else os.path.join(os.environ.get("PWD") or os.getcwd(), path)


# ---- before anything starts: the options, --out, the build, the fonts, the display ----
def prepare(run, o):
    """Everything up to the start of the first program; a signal in it ends the run with nothing
    started (Abort)."""
    if not os.environ.get("DISPLAY"):
        for p in ("Xvfb", "xauth"):
            if shutil.which(p) is None:
                log("no DISPLAY and no %s (scripts/install-deps installs it)" % p)
                raise Finished(1)
    build_dir = o["build_dir"]
    if o["build"]:
        build(run, o)
    # The Barlow fonts the overlays draw with (else a fallback font, without a word). The program
    # looks in QV_FONT_DIR, else in the folder the build was configured with.
    font_dir = os.environ.get("QV_FONT_DIR", "")
    cache = os.path.join(build_dir, "CMakeCache.txt")
    if not font_dir and os.path.isfile(cache):
        with open(cache, errors="replace") as f:
            for line in f:
                m = re.match(r"QV_FONT_DIR:[A-Z]*=(.*)$", line.rstrip("\n"))
                if m:
                    font_dir = m.group(1)
    font_dir = font_dir or os.path.join(HERE, "build", "fonts")
    if not glob.glob(os.path.join(glob.escape(font_dir), "Barlow*.ttf")):
        log("the Barlow fonts are missing from %s: fetching them (scripts/fetch-fonts)" % font_dir)
        code, _ = run.step("fetching the fonts", [os.path.join(SCRIPTS, "fetch-fonts"), font_dir], relay=True,
                           limit=600)
        if code != "0":
            log("no Barlow fonts in %s: run scripts/install-deps (or copy Barlow*.ttf there), then run again"
                % font_dir)
            raise Finished(1)
    paths = {"quorvalen": os.path.join(build_dir, "quorvalen"),
             "feed": os.path.join(build_dir, "tools", "sim_feed"),
             "cloud": os.path.join(build_dir, "tools", "fake_cloud_server"),
             "shooter": os.path.join(build_dir, "tools", "x_screenshot")}
    for p in paths.values():
        if not (os.path.isfile(p) and os.access(p, os.X_OK)):
            log("missing %s (build it, or drop --no-build)" % p)
            raise Finished(1)
    o["paths"] = paths
    feed_options(run, o)
    if os.environ.get("DISPLAY"):
        display(run, o)


def build(run, o):
    """Builds what is missing (ninja's own progress lines, said by the run); one build at a time
    per folder."""
    build_dir = o["build_dir"]
    try:
        os.makedirs(build_dir, exist_ok=True)
        lock_fd = os.open(os.path.join(build_dir, ".run-build.lock"), os.O_WRONLY | os.O_CREAT | os.O_CLOEXEC, 0o644)
    except OSError as e:
        usage_error("--build-dir %s cannot be written (%s): give --build-dir a folder you can write to"
                    % (build_dir, reason(e)))
    try:
        said = False
        while True:
            try:
                fcntl.flock(lock_fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
                break
            except BlockingIOError:
                if not said:
                    log("waiting for another build in %s" % build_dir)
                    said = True
                run.tick(0.5)
        if not os.path.isfile(os.path.join(build_dir, "build.ninja")):
            log("configuring %s (a Release build)" % build_dir)
            code, _ = run.step("the configuration", ["cmake", "-S", HERE, "-B", build_dir, "-G", "Ninja",
                                                     "-DCMAKE_BUILD_TYPE=Release"], relay=True, limit=3600)
            if code != "0":
                log("the configuration of %s failed (exit %s; its output is above)" % (build_dir, code))
                raise Finished(1)
        log("building %s with %s jobs (the first build takes a while)" % (" ".join(PROGRAMS), o["jobs"]))
        code, _ = run.step("the build", ["cmake", "--build", build_dir, "-j", o["jobs"], "-t"] + PROGRAMS,
                           relay=True, limit=4 * 3600)
        if code != "0":
            log("the build failed (exit %s; its output is above)" % code)
            raise Finished(1)
    finally:
        os.close(lock_fd)


def feed_options(run, o):
    """The race's options: the run's, then those after --, checked by the feed itself. It reads
    every option before it acts on one, so a --help after them ends it at once when they are good
    (and is taken for the value of a last option that lacks one)."""
    args = ["--cars", o["cars"], "--time-scale", o["time_scale"], "--lap-time", o["lap_time"]]
    if o["laps"]:
        args += ["--laps", o["laps"]]
    if o["seed"]:
        args += ["--seed", o["seed"]]
    extra = o["feed_extra"]
    args += extra
    o["feed_args"] = args
    feed = o["paths"]["feed"]
    if extra:
        code, text = run.check("the feed's check", [feed] + args + ["--help"], 60, errors_only=True)
        if code != "0":
            text = text.split("\n", 1)[0] if code is not None else "the feed did not answer within 60 s"
            if '"--help"' in text:
                text = "%s needs a value" % extra[-1]
            usage_error("the feed options after -- are refused (%s): see %s --help" % (text, feed))
    # A --help among them asks for the feed's help: shown, and nothing is started.
    if any(a in ("--help", "-h") for a in extra):
        code, text = run.step("the feed's help", [feed, "--help"], limit=60)
        write(sys.stdout, text)
        log("the run starts the feed with %s before the options after -- (its own --cars, --time-scale, "
            "--lap-time, --laps and --seed set those)" % " ".join(args[:6]))
        raise Finished(0)


def display(run, o):
    """With a display: its screen, whose size the layout is made for (unless --screen gives one),
    and its X server, whose CPU the summary gives. x_screenshot waits a few seconds at most for
    the server; its exit code says why none took it."""
    name = os.environ["DISPLAY"]
    code, text = run.check("the X server's check", [o["paths"]["shooter"], "--screen-info"], 30)
    text = text.strip()
    m = re.fullmatch(r"([0-9]+) ([0-9]+) ([0-9]+)", text)
    if code != "0" or not m:
        if code is None:
            code, text = "4", "the X server at DISPLAY=%s did not answer within 30 s" % name
        text = text.rsplit("\n", 1)[-1]
        if text.startswith("x_screenshot: "):
            text = text[len("x_screenshot: "):]
        if code == "3":
            log("%s: set XAUTHORITY to the file holding that server's cookie (XAUTHORITY is now %s), or unset "
                "DISPLAY for a private X server" % (text, os.environ.get("XAUTHORITY") or
                                                    "unset, which reads ~/.Xauthority"))
        elif code == "4":
            log("%s (a stuck X server?): restart it, or unset DISPLAY for a private X server" % text)
        else:
            log("no X server answers at DISPLAY=%s (%s): start one, or unset DISPLAY for a private X server"
                % (name, text))
        raise Finished(1)
    if not o["screen_given"]:
        o["screen_w"], o["screen_h"] = int(m.group(1)), int(m.group(2))
        o["screen"] = "%dx%d" % (o["screen_w"], o["screen_h"])
    # Its CPU ticks are read through a descriptor opened here: the process table of the run's own
    # does not hold the machine's X server. 0: not a process of this machine (a server reached over
    # the network), or one this process table does not hold.
    o["x_stat_fd"] = None
    if m.group(3) != "0":
        try:
            o["x_stat_fd"] = os.open("/proc/%s/stat" % m.group(3), os.O_RDONLY)
        except OSError:
            pass


PRIVATE = ["--mount", "--propagation", "private", "--pid", "--fork", "--mount-proc"]
MOUNT_SHM = 'mount -t tmpfs -o mode=1777 tmpfs /dev/shm && exec "$@"'


def isolation(run):
    """A /dev/shm and a process table of its own, where the machine allows it: the unshare
    command that gives them, or None and why not. The simulator's memory names and its process
    are machine-wide."""
    unshare = shutil.which("unshare")
    if unshare is None:
        return None, "no unshare command on the PATH"
    for extra in ([], ["--user", "--map-root-user"]):
        prefix = [unshare] + extra + PRIVATE
        code, _ = run.step("the namespaces' probe", prefix + ["sh", "-c", MOUNT_SHM, "sh", "true"],
                           out_path=os.devnull, limit=60)
        if code == "0":
            return prefix + ["--kill-child"], None
    return None, "unshare not allowed"


def outside(o, unshare, out_folder, signals):
    """The run outside its private namespaces: the run inside them is started in a session of its
    own, so that the terminal's signals reach this one only; each one heard is passed on through
    a pipe, and what the run inside says is written to the terminal from here. Its exit code is
    the run's."""
    control_read, control_write = os.pipe()
    os.set_inheritable(control_read, True)
    fds = [control_read, out_folder.lock_fd] + ([o["x_stat_fd"]] if o.get("x_stat_fd") is not None else [])
    for fd in fds:
        os.set_inheritable(fd, True)
    inner = dict(o, control_fd=control_read, lock_fd=out_folder.lock_fd, isolated=True)
    env = dict(os.environ, QV_RUN_INSIDE=json.dumps(inner))
    try:
        proc = subprocess.Popen(unshare + ["sh", "-c", MOUNT_SHM, "sh", sys.executable, "-S",
                                           os.path.join(SCRIPTS, "run")],
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env,
                                pass_fds=tuple(fds), start_new_session=True)
    except OSError as e:
        log("could not start the run in its private namespaces (%s: %s)" % (unshare[0], reason(e)))
        os.close(control_write)
        raise Finished(1)
    finally:
        os.close(control_read)
    out_folder.hand_over()  # the run inside has it from here, and says what it does with it

    def say(word):
        tell(control_write, word)

    def relay(stream, to):
        for line in iter(stream.readline, b""):
            write(to, line.decode(errors="replace"))
    readers = [threading.Thread(target=relay, args=(proc.stdout, sys.stdout), daemon=True),
               threading.Thread(target=relay, args=(proc.stderr, sys.stderr), daemon=True)]
    for r in readers:
        r.start()
    heard = 0
    deadline = None
    while proc.poll() is None:
        for name in signals.wait(0.2):
            if name == PAUSE:
                # Ctrl-Z: the run inside stops its programs and waits; this one stops as a job.
                say(PAUSE)
                stopped(stop_self)
                say("resume")
                continue
            heard += 1
            say(name)
            if (heard == 2 or name == QUIT) and deadline is None:
                deadline = now() + INNER_GRACE
        if deadline is not None and now() > deadline:
            log("the run did not end within %d s of the second signal: killed (see %s)" % (INNER_GRACE, o["out"]))
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()
            break
    for r in readers:
        r.join(10)
    os.close(control_write)
    code = proc.returncode
    if code < 0:
        log("the run inside its private namespaces ended by signal %d" % -code)
        return 1
    return code


# ---- the race ----
def race(run, o):
    """Everything from the first program started to the summary; its exit code."""
    return Race(run, o).go()


class Race:
    def __init__(self, run, o):
        self.run = run
        self.o = o
        self.out = os.path.realpath(o["out"])
        self.screenshot = o["screenshot"] or os.path.join(self.out, "overlays.png")
        self.appdata = os.path.join(self.out, "appdata")
        self.runtime = os.path.join(self.out, "xdg-run")
        self.home = os.path.join(self.out, "home")
        self.db = os.path.join(self.appdata, "Quorvalen", "spool", "uploader_queue.sqlite")
        self.paths = o["paths"]
        self.keep_fds = [fd for fd in (o.get("lock_fd"),) if fd is not None]
        self.xvfb = self.bus = self.cloud = self.feed = self.app = None
        self.bus_address = ""
        self.codes = {"feed": "", "quorvalen": "", "cloud": "", "screenshot": ""}
        self.feed_started = self.started = None
        self.race_ms = None
        self.raced_s = None
        self.early_end = ""
        self.not_started = []  # what the race could not start, named as the run says it
        self.start_failed = []  # what failed as it started, said as the summary names it
        self.cpu_mark = False

    def file(self, name):
        return os.path.join(self.out, name)

    def program(self, name, args, log_name, env=None, stdout_name=None):
        """A long-running program of the race, its output in its own file."""
        with open(self.file(log_name), "wb") as err:
            if stdout_name:
                with open(self.file(stdout_name), "wb") as out:
                    return self.run.start(name, args, stdout=out, stderr=err, env=env, pass_fds=self.keep_fds)
            return self.run.start(name, args, stdout=err, stderr=subprocess.STDOUT, env=env, pass_fds=self.keep_fds)

    def wait_ready(self, child, ready, what, limit=START_LIMIT):
        """Waits for `ready()` while `child` runs, up to `limit` s; a stop cuts it short (the
        program is then stopped with the rest). True when ready; else said (the program ended,
        with its code, or the time ran out), or False after a stop."""
        until = now() + limit
        while not ready():
            if self.run.stopping:
                return False
            if child.exited():
                log("%s ended as it started (exit %s; see %s)" % (what, child.code, self.file(child.log)))
                return False
            if now() >= until:
                log("%s was not ready within %d s (see %s)" % (what, limit, self.file(child.log)))
                return False
            self.run.tick(0.05)
        return True

    def go(self):
        run = self.run
        try:
            try:
                run.tick()
                for d in (self.appdata, self.runtime, self.home):
                    os.makedirs(d, exist_ok=True)
                    os.chmod(d, 0o700)
                try:
                    # Once stopped, the run starts nothing more: what is up is stopped in order.
                    for begin in (self.start_display, self.start_bus, self.start_cloud, self.make_layout,
                                  self.start_race):
                        if run.stopping:
                            break
                        begin()
                    self.race_loop()
                    if self.app is not None:
                        self.take_screenshot()
                except StartFailed as f:
                    # Said already. The race ends here, as when a program fails: what is up is
                    # stopped in order, and the summary names what failed.
                    if isinstance(f, CannotStart):
                        self.not_started.append(f.name)
                    elif f.what:
                        self.start_failed.append(f.what)
                    if self.race_ms is None:
                        self.race_ms = int((now() - (self.started or now())) * 1000)
                self.stop_in_order()
            except StopNow:
                return self.end_at_once()
        except Finished as f:
            self.run.clean_up()
            return f.code
        except BaseException:
            self.run.clean_up()
            raise
        return self.summarize()

    # -- a display --
    def start_display(self):
        if os.environ.get("DISPLAY"):
            return
        run = self.run
        xauthority = self.file("Xauthority")
        os.environ["XAUTHORITY"] = xauthority
        open(xauthority, "w").close()
        cookie = secrets.token_hex(16)
        run.step("xauth", ["xauth", "-q", "-f", xauthority, "add", ":0", "MIT-MAGIC-COOKIE-1", cookie],
                 out_path=self.file("xauth.log"))
        read_end, write_end = os.pipe()
        with open(self.file("xvfb.log"), "wb") as f:
            self.xvfb = run.start("the X server", ["Xvfb", "-displayfd", str(write_end), "-screen", "0",
                                                   "%dx%dx24" % (self.o["screen_w"], self.o["screen_h"]),
                                                   "-nolisten", "tcp", "-auth", xauthority, "-noreset"],
                                  stdout=f, pass_fds=[write_end] + self.keep_fds)
        self.xvfb.log = "xvfb.log"
        os.close(write_end)
        os.set_blocking(read_end, False)
        said = b""
        until = now() + START_LIMIT
        try:
            # Its number once it is ready; an Xvfb that ends at once is said at once.
            while b"\n" not in said:
                if run.stopping:
                    return  # not waited for: stopped with the rest
                try:
                    chunk = os.read(read_end, 64)
                except BlockingIOError:
                    chunk = None
                if chunk:
                    said += chunk
                    continue
                if chunk == b"" or self.xvfb.exited():
                    self.xvfb.exited() or run.wait_for(self.xvfb, 5)
                    last = tail(self.file("xvfb.log"), 1).strip()
                    log("Xvfb ended as it started (exit %s%s; see %s)" % (
                        self.xvfb.code or "?", ": " + last if last else "", self.file("xvfb.log")))
                    raise StartFailed("the private X server ended as it started (exit %s)" % (self.xvfb.code or "?"))
                if now() >= until:
                    log("Xvfb did not start within %d s (see %s)" % (START_LIMIT, self.file("xvfb.log")))
                    raise StartFailed("the private X server did not start within %d s" % START_LIMIT)
                run.tick(0.05)
        finally:
            os.close(read_end)
        number = re.sub(r"[^0-9]", "", said.decode(errors="replace"))
        with open(self.file("xvfb.display"), "w") as f:
            f.write(number + "\n")
        run.step("xauth", ["xauth", "-q", "-f", xauthority, "add", ":" + number, "MIT-MAGIC-COOKIE-1", cookie],
                 out_path=self.file("xauth.log"))
        os.environ["DISPLAY"] = ":" + number
        run.step("the desktop's colour", [self.paths["shooter"], "--set-root-color", "3a4653"],
                 out_path=self.file("root-color.log"), limit=30)
        log("started Xvfb on :%s" % number)

    # -- quorvalen's own session bus (a sign-in's keyring lives and ends on it) --
    def start_bus(self):
        if shutil.which("dbus-daemon") is None:
            log("no dbus-daemon (scripts/install-deps installs it); quorvalen runs without a session bus")
            return
        read_end, write_end = os.pipe()
        with open(self.file("dbus.log"), "wb") as f:
            self.bus = self.run.start("the session bus", ["dbus-daemon", "--session", "--nofork", "--nopidfile",
                                                          "--print-address=%d" % write_end],
                                      stdout=f, pass_fds=[write_end] + self.keep_fds)
        self.bus.log = "dbus.log"
        os.close(write_end)
        os.set_blocking(read_end, False)
        said = [b""]

        def address():
            try:
                said[0] += os.read(read_end, 4096)
            except BlockingIOError:
                pass
            return b"\n" in said[0]
        ready = False  # also when a second signal cuts the wait short
        try:
            ready = self.wait_ready(self.bus, address, "the session bus")
        finally:
            os.close(read_end)
        if ready:
            self.bus_address = said[0].split(b"\n")[0].decode(errors="replace").strip()
            with open(self.file("dbus.address"), "w") as f:
                f.write(self.bus_address + "\n")
        if not self.bus_address:
            if not self.run.stopping:
                log("the session bus did not start (see %s); quorvalen runs without one" % self.file("dbus.log"))
            self.run.end(self.bus, 10)
            self.bus = None

    # -- the fake cloud service --
    def start_cloud(self):
        self.cloud = self.program("the cloud", [self.paths["cloud"], "--status", self.file("cloud.json"),
                                                "--upload-token", "run-upload-token"], "cloud.log",
                                  stdout_name="cloud.url")
        self.cloud.log = "cloud.log"

        def url():
            try:
                with open(self.file("cloud.url")) as f:
                    line = f.readline()
                return line.strip() if line.endswith("\n") else ""
            except OSError:
                return ""
        if not self.wait_ready(self.cloud, lambda: bool(url()), "the fake cloud server"):
            if self.run.stopping:
                return
            log("the fake cloud server did not start (see %s)" % self.file("cloud.log"))
            # One that ended is named by its exit code in the summary; one that exits 0 as it
            # starts, or does not get ready, by what it did.
            if not self.cloud.exited():
                raise StartFailed("the cloud did not start within %d s" % START_LIMIT)
            raise StartFailed("the cloud ended as it started (exit 0)" if self.cloud.code == "0" else "")
        self.cloud_url = url()

    # -- quorvalen's data folder: upload settings and a layout of the overlays --
    def make_layout(self):
        o = self.o
        data = os.path.join(self.appdata, "Ombrelio")
        for sub in ("config", "profiles"):
            os.makedirs(os.path.join(data, sub), exist_ok=True)
        if self.xvfb is None and not o["screen_given"]:
            log("the overlays are laid out for the display's screen, %s (DISPLAY=%s; --screen sets another size)"
                % (o["screen"], os.environ.get("DISPLAY")))
        # The layout fits the screen: shrunk, and what still finds no room left out (the summary
        # says so). Its output becomes layout.json once it is whole; a step that failed leaves it
        # as layout.log, one cut short nothing.
        made = self.file("layout.json.part")
        try:
            code, _ = self.run.step("the layout", [PYTHON, os.path.join(SCRIPTS, "run_layout.py"), data,
                                                   self.cloud_url, o["overlays"], str(o["screen_w"]),
                                                   str(o["screen_h"])], out_path=made)
        except BaseException:
            remove(made)
            raise
        try:
            with open(made) as f:
                layout = json.load(f)
            os.replace(made, self.file("layout.json"))
        except (OSError, ValueError):
            try:
                os.replace(made, self.file("layout.log"))
            except OSError:
                pass
            log("the layout step failed (exit %s; see %s)" % (code, self.file("layout.log")))
            raise StartFailed("the layout step failed (exit %s)" % code)
        if layout["left_out"] or layout["scale"] < 1:
            log("--overlays %s does not fit a %s screen as it is: %d of its %d kinds placed, shrunk to %d%% of "
                "their size, their text with them%s" % (
                    layout["overlays"], layout["screen"], len(layout["placed"]), layout["kinds"],
                    round(100 * layout["scale"]),
                    "; left out, the least useful first, with no room even at their smallest (about half their "
                    "size, as small as their text goes): " + ", ".join(layout["left_out"])
                    if layout["left_out"] else ""))

    # -- the race and the program: not begun after a stop --
    def start_race(self):
        o = self.o
        self.feed_started = now()
        self.feed = self.program("the feed", [self.paths["feed"]] + o["feed_args"], "feed.log")
        env = dict(os.environ, HOME=self.home, LOCALAPPDATA=self.appdata, XDG_RUNTIME_DIR=self.runtime,
                   DBUS_SESSION_BUS_ADDRESS=self.bus_address or "disabled:")
        for name in ("XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "GNOME_KEYRING_CONTROL",
                     "QV_RUN_INSIDE"):
            env.pop(name, None)
        self.app = self.program("quorvalen", [self.paths["quorvalen"]], "quorvalen.log", env=env)
        where = "private /dev/shm and process table" if o.get("isolated") else "shared"
        log("racing for %s s at %sx with %s s laps, counted from quorvalen's start; the screenshot, the stop and "
            "the uploads follow (%s; feed pid %d, quorvalen pid %d, cloud %s)" % (
                o["seconds"], o["time_scale"], o["lap_time"], where, self.feed.pid, self.app.pid, self.cloud_url))

    def ui_client(self, *call):
        env = dict(os.environ, XDG_RUNTIME_DIR=self.runtime)
        sock = os.path.join(self.runtime, "quorvalen", "ui.sock")
        with open(self.file("ui_client.log"), "ab") as f:
            child = self.run.start("a look at quorvalen's socket",
                                   [PYTHON, os.path.join(HERE, "tools", "ui_client.py"), "--socket", sock,
                                    "--timeout", "10"] + list(call), stdout=f, env=env)
        code = self.run.wait_for(child, HELLO_LIMIT)
        if code is None:
            self.run.end(child, 5)
        return code == "0"

    def race_loop(self):
        """What the programs cost: CPU ticks per thread at a mark 10 s after quorvalen is up (once
        it has settled) and at the screenshot; quorvalen's resident size every 10 s from when it
        is up. quorvalen is up once its user-interface socket answers with its hello (its engines
        and overlays are started before it serves the socket)."""
        o = self.o
        self.started = now()
        if self.app is None:
            self.race_ms = 0
            return
        up = None
        next_rss = None
        with open(self.file("rss.tsv"), "w") as f:
            f.write("seconds\trss_kib\n")
        race_end = self.started + int(o["seconds"])
        sock = os.path.join(self.runtime, "quorvalen", "ui.sock")
        while now() < race_end and not self.run.stopping:
            if self.app.exited():
                self.early_end = "quorvalen"
                break
            if self.feed.exited():
                self.early_end = "feed"
                break
            if up is None and is_socket(sock) and self.ui_client() and not self.run.stopping:
                up = now()
                next_rss = up
                log("quorvalen is up (%d s after its start)" % int(up - self.started))
                # The overlays in Spanish: the user interface's call, through the program's socket.
                if o["lang"] == "es":
                    if self.ui_client("setOverlayLanguage", "[true]"):
                        log("overlays in Spanish")
                    else:
                        log("could not set the overlays' language (see %s)" % self.file("ui_client.log"))
            t = now()
            if up is not None and not self.cpu_mark and t - up >= 10:
                self.cpu_ticks(self.file("cpu_start.json"))
                self.cpu_mark = True
            if up is not None and t >= next_rss:
                rss = vm_rss(self.app.pid)
                if rss:
                    with open(self.file("rss.tsv"), "a") as f:
                        f.write("%d\t%s\n" % (int(t - up), rss))
                next_rss = t + 10
            self.run.tick(0.1)
        self.race_ms = int((now() - self.started) * 1000)
        if self.cpu_mark:
            self.cpu_ticks(self.file("cpu_end.json"))
        if self.early_end:
            log("%s ended before the race time was over" % THE[self.early_end])
            for line in tail(self.file("feed.log" if self.early_end == "feed" else "quorvalen.log"),
                             3 if self.early_end == "feed" else 10).splitlines():
                log("  " + line)

    def cpu_ticks(self, path):
        """The CPU ticks (user + system) of quorvalen's threads, the X server and the feed, with
        the time. The X server's: the private one's, else the display's through the descriptor
        opened on its stat file."""
        try:
            snap = {"time": now(), "hz": os.sysconf("SC_CLK_TCK"), "quorvalen": threads(self.app.pid),
                    "quorvalen_total": ticks("/proc/%d/stat" % self.app.pid)}
        except (OSError, ValueError, IndexError):
            return
        x_stat = "/proc/%d/stat" % self.xvfb.pid if self.xvfb else (
            "fd:%d" % self.o["x_stat_fd"] if self.o.get("x_stat_fd") is not None else "")
        for name, stat_path in (("x_server", x_stat), ("feed", "/proc/%d/stat" % self.feed.pid)):
            if stat_path:
                try:
                    snap[name] = ticks(stat_path)
                except (OSError, ValueError, IndexError):
                    pass
        with open(path, "w") as f:
            json.dump(snap, f)

    # -- the overlays while the race still runs --
    def take_screenshot(self):
        child_code, _ = self.run.step("the screenshot", [self.paths["shooter"], "--out", self.screenshot,
                                                         "--overlays", self.file("overlays.json")],
                                      out_path=self.file("screenshot.log"), limit=SHOT_LIMIT)
        self.codes["screenshot"] = child_code
        if child_code != "0":
            self.resume_x_server("the screenshot")

    def resume_x_server(self, what):
        """The run's private X server, found stopped (SIGSTOP) when `what` failed: said, and
        resumed, so that the programs drawing on it can end in order (quorvalen would hang at its
        stop, and a recording it could not close would be lost)."""
        if self.xvfb is not None and not self.xvfb.exited() and process_state(self.xvfb.pid) == "T":
            log("the private X server (pid %d) is stopped (SIGSTOP?), so %s failed: resumed, so that the programs "
                "can end in order" % (self.xvfb.pid, what))
            self.xvfb.signal_group(signal.SIGCONT)

    # -- stop: the race first (the simulator goes away and the open capture closes), then wait
    # for the uploads to settle, then the program, the cloud and the bus --
    def stop_in_order(self):
        run = self.run
        if self.feed is not None:
            log("stopping the feed" + ("; waiting for the uploads" if self.app is not None else ""))
            self.codes["feed"] = run.end(self.feed, STOP_LIMITS["feed"])
            if self.codes["feed"] == "hung":
                log("the feed did not stop within %d s: killed" % STOP_LIMITS["feed"])
            self.raced_s = int(now() - self.feed_started + 0.5)
        else:
            self.raced_s = 0
        # Until nothing is left to upload (or 30 s have passed): a batch refused or under way
        # counts, and so does a closed session whose batches are still being built.
        if self.app is not None:
            until = now() + UPLOAD_LIMIT
            left = None
            while not self.app.exited() and os.path.exists(self.db):
                left = to_upload(self.db)
                if left == "0 0 0 0":
                    break
                if now() >= until:
                    log("the uploads did not settle within %d s (%s); quorvalen is stopped now, and uploads the "
                        "rest when it next starts on this data folder" % (UPLOAD_LIMIT, left_words(left)))
                    break
                run.tick(0.1)
            self.codes["quorvalen"] = run.end(self.app, STOP_LIMITS["quorvalen"])
            if self.codes["quorvalen"] == "hung":
                log("quorvalen did not stop within %d s: killed" % STOP_LIMITS["quorvalen"])
        if self.cloud is not None:
            self.codes["cloud"] = run.end(self.cloud, STOP_LIMITS["cloud"])
        self.end_bus()
        self.end_x_server()
        # A signal that came while the last of them stopped, taken before the verdict is given.
        run.tick()

    def end_x_server(self):
        if self.xvfb is not None:
            if self.run.end(self.xvfb, STOP_LIMITS["X server"]) == "hung":
                log("the private X server did not stop within %d s: killed" % STOP_LIMITS["X server"])

    def end_bus(self):
        """Ends whatever was started on the run's own session bus (a keyring or accessibility
        service it activated), then the bus itself. They are the processes with the bus's address
        in their environment, read by one grep over every environment in the process table. The
        look is bounded in time (reading a process's environment waits while that process changes
        its memory map), and said when it was cut short. A process that is gone, or whose
        environment this user may not read, is none of the run's: passed over without a word."""
        if self.bus is None:
            return
        environs = glob.glob("/proc/[0-9]*/environ")
        # A second signal that cuts the look short ends everything at once (StopNow passes on),
        # and that end looks again.
        try:
            code, found = self.run.check("the look on the session bus",
                                         ["grep", "-lsxzF", "DBUS_SESSION_BUS_ADDRESS=%s" % self.bus_address] +
                                         environs, BUS_LOOK_LIMIT)
        except CannotStart:
            code, found = "", ""  # said; the bus is ended all the same
        if code is None:
            log("the look for programs left on quorvalen's session bus was cut short after %d s: any it did not "
                "reach keep running" % BUS_LOOK_LIMIT)
        for path in found.split():
            pid = path[len("/proc/"):-len("/environ")]
            if pid.isdigit() and int(pid) not in (self.bus.pid, os.getpid()):
                try:
                    os.kill(int(pid), signal.SIGTERM)
                except OSError:
                    pass
        if self.run.end(self.bus, STOP_LIMITS["session bus"]) == "hung":
            log("the session bus did not stop within %d s: killed" % STOP_LIMITS["session bus"])
        self.bus = None

    # -- the second signal: quorvalen is stopped at once (it closes the race it records as on a
    # disconnect and builds its upload batches before it ends), everything else with it, and the
    # run gives its summary with what is left to upload instead of waiting for it --
    def end_at_once(self):
        run = self.run
        # A step under way (the screenshot, say) is cut short: what it would have found is not told.
        for child in run.children:
            if not child.exited() and child not in (self.app, self.feed, self.cloud, self.bus, self.xvfb):
                child.kill()
        programs = [c for c in (self.app, self.feed, self.cloud) if c is not None]
        limit = {"quorvalen": AT_ONCE_LIMIT}
        codes = run.end_all(programs, lambda c: limit.get(c.name, 10))
        for key, child in (("quorvalen", self.app), ("feed", self.feed), ("cloud", self.cloud)):
            if child is not None:
                self.codes[key] = codes[child.name]
        hung = [THE[k] for k in ("quorvalen", "feed", "cloud") if self.codes[k] == "hung"]
        if hung:
            log("%s did not stop within %d s: killed" % (" and ".join(hung), AT_ONCE_LIMIT))
        self.end_bus()
        self.end_x_server()
        run.clean_up()
        t = now()
        if self.race_ms is None:
            self.race_ms = int((t - (self.started or t)) * 1000)
        if self.raced_s is None:
            self.raced_s = int(t - (self.feed_started or t) + 0.5)
        if self.app is not None and os.path.isfile(self.db):
            self.summarize(left=to_upload(self.db))
            return 130
        run.decided = True
        twice = len(run.stopped_by) > 1
        how = "interrupted twice" if twice else "interrupted (%s)" % run.stopped_by[0]
        verdict = "%s before quorvalen started: nothing was recorded" % how
        if self.app is not None:
            verdict = "%s: quorvalen recorded nothing" % how
        failed = ["%s could not be started" % name for name in self.not_started] + self.start_failed
        if failed:
            verdict += "; a program failed: %s (see the messages above and the logs in %s)" % (
                "; ".join(failed), self.out)
        text = "result:              %s\n" % verdict
        write(sys.stdout, text)
        try:
            with open(self.file("summary.txt"), "w") as f:
                f.write(text)
            with open(self.file("summary.json"), "w") as f:
                json.dump({"interrupted": 2 if twice else True, "interrupted_by": run.stopped_by[:2],
                           "not_started": self.not_started, "start_failed": self.start_failed,
                           "batches_pending": 0, "sessions_pending": 0, "verdict": verdict}, f, indent=2)
        except OSError:
            pass
        return 130

    # -- what happened --
    def summarize(self, left=None):
        """The summary (scripts/run_summary.py) of what the run did, written to summary.txt and
        said on standard output by the run; its exit code is the run's (after a second signal the
        run's own, 130)."""
        o = self.o
        run = self.run
        # Everything is stopped and what happened is known: a signal from here on changes nothing,
        # and the summary runs to its end.
        run.decided = True
        args = [PYTHON, os.path.join(SCRIPTS, "run_summary.py"), "--db", self.db, "--out", self.out,
                "--appdata", self.appdata, "--screenshot", self.screenshot, "--seconds", o["seconds"],
                "--time-scale", o["time_scale"], "--lap-time", o["lap_time"],
                "--race-seconds", str((self.race_ms or 0) // 1000), "--raced", str(self.raced_s or 0),
                "--feed-exit", self.codes["feed"], "--quorvalen-exit", self.codes["quorvalen"],
                "--cloud-exit", self.codes["cloud"], "--screenshot-exit", self.codes["screenshot"]]
        if o.get("isolated"):
            args.append("--isolated")
        if run.stopped_by:
            args += ["--interrupted", "--interrupted-by", run.stopped_by[0]]
        if len(run.stopped_by) > 1:
            args += ["--again-by", run.stopped_by[1]]
        elif left is not None:
            args.append("--at-once")  # a Ctrl-\: the one stop ended everything at once
        if self.early_end:
            args += ["--ended-early", self.early_end]
        args += ["--not-started=%s" % name for name in self.not_started]
        args += ["--start-failed=%s" % what for what in self.start_failed]
        # A program the run's own signal ended (its SIGTERM as it started, its SIGKILL when
        # everything was ended at once) did not fail.
        args += ["--ended-by-run=%s" % key for key, child in (("feed", self.feed), ("quorvalen", self.app),
                                                                ("cloud", self.cloud))
                 if child is not None and child.ended_by_run() and self.codes[key] == child.code]
        if left is not None:
            args += ["--left", left]
        elif self.app is not None and os.path.isfile(self.db):
            args += ["--waiting", to_upload(self.db)]
        args += ["--feed-option=%s" % a for a in o["feed_extra"]]
        try:
            code, _ = run.step("the summary", args, out_path=self.file("summary.txt"))
        except CannotStart:
            return 1  # said
        write(sys.stdout, tail(self.file("summary.txt"), None))
        if code == "hung" or not code.isdigit():
            log("the summary failed (exit %s)" % code)
            return 1
        return 130 if left is not None else int(code)


THE = {"feed": "the feed", "quorvalen": "quorvalen", "cloud": "the cloud", "screenshot": "the screenshot"}


def tail(path, lines):
    try:
        with open(path, errors="replace") as f:
            text = f.read()
    except OSError:
        return ""
    return text if lines is None else "\n".join(text.splitlines()[-lines:])


def remove(path):
    try:
        os.unlink(path)
    except OSError:
        pass


def is_socket(path):
    try:
        return stat.S_ISSOCK(os.stat(path).st_mode)
    except OSError:
        return False


def vm_rss(pid):
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return line.split()[1]
    except OSError:
        pass
    return ""


def process_state(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0]
    except (OSError, IndexError):
        return ""


def ticks(stat_path):
    if stat_path.startswith("fd:"):
        text = os.pread(int(stat_path[3:]), 4096, 0).decode()  # read afresh from its start
    else:
        with open(stat_path) as f:
            text = f.read()
    fields = text.rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])  # utime, stime


def threads(pid):
    out = {}
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/comm" % (pid, tid)) as f:
                name = f.read().strip()
            out[tid + ":" + name] = ticks("/proc/%d/task/%s/stat" % (pid, tid))
        except OSError:
            pass
    return out


def to_upload(db):
    """What quorvalen has still to upload from its queue database, now or when it next starts on
    this data folder, as "<batches> <sessions they belong to> <closed sessions whose batches are
    not built yet> <sessions still recording>" ("" when it cannot be read). A start takes every
    batch of a session's finished build that waits ("pending"), was refused ("failed": the cloud
    gone or saying no) or was cut short ("uploading", made "pending" again at the start), each
    after the ones before it in its session. A batch the cloud refused for good ("quarantine") is
    not sent again (the run's capture.json leaves send_quarantine off), nor is any after it in its
    session. A closed session left without its batches (the program ended while it built them)
    gets them built at the start, unless it was discarded at its close."""
    waiting = "('pending', 'failed', 'uploading')"
    try:
        con = sqlite3.connect("file:%s?mode=ro" % db, uri=True, timeout=5)
        try:
            batches, sessions = con.execute(
                "SELECT COUNT(*), COUNT(DISTINCT b.local_session_id) FROM local_upload_batches b "
                "JOIN local_sessions s ON s.local_session_id = b.local_session_id "
                "WHERE COALESCE(b.status, 'pending') IN " + waiting + " "
                "AND EXISTS (SELECT 1 FROM local_sync_queue q WHERE q.batch_id = b.batch_id "
                "            AND q.status IN " + waiting + ") "
                "AND COALESCE(s.upload_batch_count, 0) > 0 "
                "AND NOT EXISTS (SELECT 1 FROM local_upload_batches e "
                "                WHERE e.local_session_id = b.local_session_id "
                "                AND e.sequence < b.sequence AND e.status = 'quarantine')").fetchone()
            unbuilt = con.execute(
                "SELECT COUNT(*) FROM local_sessions s WHERE s.status = 'closed' "
                "AND s.sync_status = 'not_started' "
                "AND COALESCE(json_extract(s.manifest_json, '$.close_reason'), '') NOT LIKE 'discarded%' "
                "AND NOT EXISTS (SELECT 1 FROM local_upload_batches b "
                "                WHERE b.local_session_id = s.local_session_id)").fetchone()[0]
            recording = con.execute("SELECT COUNT(*) FROM local_sessions WHERE status = 'recording'").fetchone()[0]
        finally:
            con.close()
        return "%d %d %d %d" % (batches, sessions, unbuilt, recording)
    except Exception:  # noqa: BLE001 - a database not readable (yet) is said as ""
        return ""


def left_words(left):
    parts = left.split()
    if len(parts) != 4:
        return "the queue database could not be read"
    return "%s batches waiting, %s closed sessions without their batches yet, %s still recording" % (
        parts[0], parts[2], parts[3])


# ---- the whole run ----
def main(argv, doc, early):
    """scripts/run: its arguments, its help text, and the stop signals heard before this was
    loaded (their numbers). Its exit code."""
    inside = os.environ.pop("QV_RUN_INSIDE", None)
    if inside is not None:
        return main_inside(json.loads(inside), early)
    signals = Signals(early=early)
    run = Run(signals, stop_means_abort=True)
    out_folder = None
    keeper = None
    try:
        o = parse(argv, doc)
        check_values(o)
        out = o["out"] or os.path.join(HERE, "build", "run-out", "%s-%d" % (
            datetime.datetime.now(datetime.timezone.utc).strftime("%Y%m%dT%H%M%SZ"), os.getpid()))
        o["out"] = absolute(out)
        out_folder = OutFolder(o["out"])
        # Before any program or thread is started, and before --out is taken: the keeper is a copy
        # of this process. It stands in a session of its own once this returns; a stop heard
        # meanwhile ends the run here.
        run.keeper = out_folder.keeper = keeper = Keeper(out_folder)
        run.tick()
        out_folder.take()
        if o["screenshot"]:
            o["screenshot"] = absolute(o["screenshot"])
            check_screenshot(o["screenshot"])
        prepare(run, o)
        unshare, why = isolation(run)
        run.tick()
        if unshare is not None:
            return outside(o, unshare, out_folder, signals)
        log("no private /dev/shm here (%s): this run shares the simulator's names with the machine" % why)
        # From here the run starts programs: a stop ends the race, and the run reports.
        out_folder.hand_over()
        o["isolated"] = False
        o["lock_fd"] = out_folder.lock_fd
        run.stop_means_abort = False
        return race(run, o)
    except Abort as a:
        run.clean_up()
        log("interrupted (%s) before the run started anything: nothing was started" % a.args[0])
        write(sys.stdout, "result:              interrupted (%s) before the run started anything; --out is as it "
                          "was\n" % a.args[0])
        return 130
    except Finished as f:
        run.clean_up()
        return f.code
    finally:
        if out_folder is not None:
            out_folder.leave_as_it_was()
        if keeper is not None:
            keeper.done()


def main_inside(o, early):
    """The run inside its private namespaces: the race, its stops heard from the run outside."""
    signals = Signals(control_fd=o["control_fd"], early=early)
    run = Run(signals, stop_means_abort=False)
    return race(run, o)


