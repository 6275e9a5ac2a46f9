#!/usr/bin/env python3
"""scripts/run before it runs anything: every option without its value, and every value out of
its range, is a usage error (exit 2) in one line that names the option; an --out folder that is
not empty, that another run holds or that cannot be written is refused the same way; missing
Barlow fonts are fetched (scripts/fetch-fonts) or the run stops with the command to run. The
cases use an empty or missing build folder (--no-build): a run that gets past its checks ends
at the missing programs without starting anything (exit 1). A run that ends before it starts
anything leaves --out as it was. With a BUILD_DIR holding the programs, feed options after --
that the feed refuses are a usage error too, and a --help among them shows the feed's help and
ends the run; a DISPLAY where no X server takes the run (none, one that refuses it, one that
never answers) ends it within seconds, saying which and what to do; and a short run on a
display of its own checks that the layout is made for the display's screen. Two runs that build
the same folder at once take turns with the build. The help texts of scripts/run and the bench
scripts are their header comments, and nothing after them. scripts/run's layout for screens
large and small, and (with the programs) whether its shrunk windows read whole.

    run_options_test.py SOURCE_DIR [BUILD_DIR]
"""
import concurrent.futures
import fcntl
import glob
import json
import os
import socket
import stat
import subprocess
import sys
import tempfile
import time

from path_without import path_without
from run_command_test import unshare_allowed

OPTIONS_WITH_VALUES = ["--seconds", "--cars", "--laps", "--time-scale", "--lap-time", "--seed", "--out",
                       "--screenshot", "--build-dir", "--jobs", "--overlays", "--screen", "--lang"]

# A stand-in npm: `npm pack` either fails or leaves a package holding one Barlow TTF.
FAKE_NPM = """#!/bin/sh
[ "$1" = pack ] || exit 1
[ -n "$FAKE_NPM_FAIL" ] && { echo "npm ERR! network unreachable" >&2; exit 1; }
mkdir -p package/fonts && printf 'ttf' > package/fonts/Barlow_400Regular.ttf
tar -czf expo-google-fonts-barlow-0.1.0.tgz package && rm -rf package
"""


def run(src, args, env=None):
    return subprocess.run([os.path.join(src, "scripts", "run")] + args, env=env, capture_output=True,
                          text=True, timeout=120)


def missing_values(src, failures):
    for option in OPTIONS_WITH_VALUES:
        for args in ([option], [option, "--no-build"], ["--seconds", "5", option]):
            r = run(src, args)
            said = r.stderr.strip()
            if r.returncode != 2 or ("%s needs a value" % option) not in said:
                failures.append("%s: exit %d, said %r" % (" ".join(args), r.returncode, said))


# (option, value): every value here is refused before anything starts.
BAD_VALUES = [
    ("--seconds", "abc"), ("--seconds", "0"), ("--seconds", "-5"), ("--seconds", "2.5"),
    ("--cars", "abc"), ("--cars", "0"), ("--cars", "64"),
    ("--laps", "x"), ("--laps", "10001"),
    ("--time-scale", "fast"), ("--time-scale", "0.05"), ("--time-scale", "101"), ("--time-scale", "1e3"),
    ("--lap-time", "9"), ("--lap-time", "45s"), ("--lap-time", "nan"),
    ("--seed", "-1"), ("--seed", "7x"), ("--seed", "99999999999999999999"),
    ("--jobs", "0"), ("--jobs", "many"),
    ("--overlays", "some"), ("--lang", "fr"), ("--screen", "big"), ("--screen", "0x100"),
    ("--screen", "99999x99999"), ("--screen", "639x480"), ("--screen", "1920x4321"), ("--screen", "1920x1080x24"),
]
# Values at the ends of their ranges, all in one run: accepted (the run ends later, exit 1).
GOOD_VALUES = ["--seconds", "1", "--cars", "63", "--laps", "0", "--time-scale", "0.1", "--lap-time", "600",
               "--seed", "0", "--jobs", "1"]


def bad_values(src, failures):
    with tempfile.TemporaryDirectory() as tmp:
        for option, value in BAD_VALUES:
            out = os.path.join(tmp, "out-%s-%s" % (option.strip("-"), len(value)))
            r = run(src, ["--no-build", "--build-dir", os.path.join(tmp, "none"), "--out", out, option, value])
            said = r.stderr.strip()
            if r.returncode != 2 or "\n" in said or option not in said:
                failures.append("%s %s: exit %d, said %r" % (option, value, r.returncode, said))
            if os.path.exists(out):
                failures.append("%s %s: the output folder was made before the values were checked" % (option, value))
        r = run(src, ["--no-build", "--build-dir", os.path.join(tmp, "none"), "--out", os.path.join(tmp, "good")]
                + GOOD_VALUES)
        if r.returncode != 1 or "missing " not in r.stderr:
            failures.append("values at the ends of their ranges: exit %d, said %r" % (r.returncode, r.stderr))


def out_left_as_it_was(src, failures):
    """Runs that end before they start anything: --out, a new folder (two levels of it new) or
    an empty one, is as it was before (no folder made, no lock left in it)."""
    with tempfile.TemporaryDirectory() as tmp:
        build = os.path.join(tmp, "none")
        no_xvfb = dict(os.environ, PATH=path_without(os.path.join(tmp, "bin"), "Xvfb"))
        no_xvfb.pop("DISPLAY", None)
        no_cmake = dict(os.environ, PATH=path_without(os.path.join(tmp, "bin-no-cmake"), "cmake"))
        shot_dir = os.path.join(tmp, "shots")
        os.mkdir(shot_dir)
        cases = [
            ("the build missing", ["--no-build", "--build-dir", build], None, 1, "missing "),
            ("no display and no Xvfb", ["--no-build", "--build-dir", build], no_xvfb, 1, "no DISPLAY and no Xvfb"),
            # A step that cannot be started: said with the system's reason, not a traceback.
            ("no cmake", ["--build-dir", os.path.join(tmp, "build")], no_cmake, 1,
             "run: could not start the configuration (cmake: No such file or directory)\n"),
            ("a screenshot into a folder", ["--no-build", "--build-dir", build, "--screenshot", shot_dir], None, 2,
             "--screenshot %s is a folder" % shot_dir),
            ("a screenshot nowhere", ["--no-build", "--build-dir", build,
                                      "--screenshot", os.path.join(tmp, "gone", "shot.png")], None, 2,
             "--screenshot %s cannot be written" % os.path.join(tmp, "gone", "shot.png")),
        ]
        for name, args, env, code, says in cases:
            empty = os.path.join(tmp, "empty")
            os.makedirs(empty, exist_ok=True)
            for out in (os.path.join(tmp, "new", "out"), empty):
                r = run(src, args + ["--out", out], env)
                if r.returncode != code or says not in r.stderr or "Traceback" in r.stderr:
                    failures.append("%s: exit %d, said %r" % (name, r.returncode, r.stderr))
                if out == empty and os.listdir(empty):
                    failures.append("%s: left %s in the empty --out" % (name, os.listdir(empty)))
                if out != empty and os.path.exists(os.path.dirname(out)):
                    failures.append("%s: left the folders it made for --out" % name)
        if os.listdir(shot_dir):
            failures.append("a refused screenshot left %s" % os.listdir(shot_dir))


# The build (cmake --build) of the run tagged TAG: notes its start and end in LOG, lasts until the
# file GO-TAG exists, and fails (the run then ends without starting anything).
TURN_BUILD = """#!/bin/sh
[ "$1" = --build ] || exit 0
echo "start $TAG" >> "LOG"
while [ ! -e "GO-$TAG" ]; do sleep 0.1; done
echo "end $TAG" >> "LOG"
exit 1
"""


def builds_take_turns(src, failures):
    """Two runs that build the same folder at once take turns: the second says it waits for the
    other's build and starts its own only once that one has ended."""
    with tempfile.TemporaryDirectory() as tmp:
        bin_dir = os.path.join(tmp, "bin")
        build = os.path.join(tmp, "build")
        for folder in (bin_dir, build):
            os.makedirs(folder)
        open(os.path.join(build, "build.ninja"), "w").close()  # configured: the build alone runs
        log = os.path.join(tmp, "builds.log")
        go = os.path.join(tmp, "go-")
        cmake = os.path.join(bin_dir, "cmake")
        with open(cmake, "w") as f:
            f.write(TURN_BUILD.replace("LOG", log).replace("GO-", go))
        os.chmod(cmake, stat.S_IRWXU)

        def built():
            try:
                with open(log) as f:
                    return f.read().splitlines()
            except OSError:
                return []

        def said(tag):
            with open(os.path.join(tmp, tag + ".err"), errors="replace") as f:
                return f.read()

        def until(done, seconds=120):
            deadline = time.monotonic() + seconds
            while not done() and time.monotonic() < deadline:
                time.sleep(0.1)
            return done()

        runs = {}
        for tag in ("first", "second"):
            with open(os.path.join(tmp, tag + ".err"), "w") as err:
                runs[tag] = subprocess.Popen([os.path.join(src, "scripts", "run"), "--build-dir", build, "--out",
                                              os.path.join(tmp, "out-" + tag)],
                                             env=dict(os.environ, PATH=bin_dir + os.pathsep + os.environ["PATH"],
                                                      TAG=tag), stdout=subprocess.DEVNULL, stderr=err)
            if tag == "first" and not until(lambda: built() == ["start first"]):
                failures.append("two builds at once: the first did not start (%r)" % said("first"))
        waiting = "run: waiting for another build in %s\n" % build
        until(lambda: waiting in said("second") or len(built()) > 1)
        for tag in runs:
            open(go + tag, "w").close()
        for tag, proc in runs.items():
            try:
                proc.wait(timeout=120)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
            if proc.returncode != 1 or "the build failed" not in said(tag):
                failures.append("two builds at once: the %s run: exit %d, said %r" % (tag, proc.returncode, said(tag)))
        if waiting not in said("second"):
            failures.append("two builds at once: the second did not say it waits: %r" % said("second"))
        if built() != ["start first", "end first", "start second", "end second"]:
            failures.append("two builds at once did not take turns: %s" % built())


def feed_options(src, build, failures):
    """Options after -- that the feed refuses stop the run before it starts anything."""
    with tempfile.TemporaryDirectory() as tmp:
        for extra, says in ((["--bogus"], "unknown option --bogus"), (["--track-length", "3"], "--track-length"),
                            (["--cars"], "--cars needs a value")):
            out = os.path.join(tmp, "out")
            r = run(src, ["--no-build", "--build-dir", build, "--out", out, "--"] + extra)
            said = r.stderr.strip()
            if r.returncode != 2 or "\n" in said or "after --" not in said or says not in said:
                failures.append("-- %s: exit %d, said %r" % (" ".join(extra), r.returncode, said))
            if os.path.exists(out):
                failures.append("-- %s: --out was left behind" % " ".join(extra))
        # A --help among them asks for the feed's help: shown, and the run ends there.
        for extra in (["--help"], ["--cars", "4", "-h"]):
            out = os.path.join(tmp, "out")
            try:
                r = run(src, ["--no-build", "--build-dir", build, "--out", out, "--"] + extra)
            except subprocess.TimeoutExpired:
                failures.append("-- %s: no help, the run went on for 120 s" % " ".join(extra))
                continue
            if r.returncode != 0 or not r.stdout.startswith("usage: sim_feed") or "--time-scale" not in r.stdout:
                failures.append("-- %s: exit %d, not the feed's help: %r %r" % (
                    " ".join(extra), r.returncode, r.stdout[:200], r.stderr[-300:]))
            if os.path.exists(out):
                failures.append("-- %s: --out was left behind" % " ".join(extra))


def unused_display():
    """A listening socket on the abstract name of an X display from :70 to :79 that nothing else
    uses, and its number: an X server that takes connections and never answers them (nothing
    reads what a client sends; the kernel queues the connection). None when all are taken."""
    for number in range(70, 80):
        if os.path.exists("/tmp/.X11-unix/X%d" % number):
            continue
        listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            listener.bind("\0/tmp/.X11-unix/X%d" % number)
        except OSError:
            listener.close()
            continue
        listener.listen(16)
        return listener, number
    return None


# (what, the X server at DISPLAY, the run says): DISPLAY names an X server that does not take the
# run: "stuck" takes connections and never answers, "refusing" answers and refuses a client
# without its authorization cookie, "none" is not there. The run ends with 1 before it starts
# anything, within seconds, --out as it was.
X_SERVERS = [
    ("a stuck X server", "stuck", ["did not answer within", "restart it, or unset DISPLAY"]),
    ("an X server that refuses the run", "refusing",
     ["refused this client (Authorization required", "set XAUTHORITY to the file holding that server's cookie"]),
    ("no X server", "none", ["no X server answers at DISPLAY=", "start one, or unset DISPLAY"]),
]


def x_servers(src, build, failures):
    with tempfile.TemporaryDirectory() as tmp:
        no_cookie = os.path.join(tmp, "no-cookie")
        open(no_cookie, "w").close()
        for what, server, says in X_SERVERS:
            listener = xvfb = None
            env = dict(os.environ, XAUTHORITY=no_cookie)
            env.pop("QV_RUN_ISOLATED", None)
            try:
                if server == "refusing":
                    # An X server that wants a cookie (its -auth file holds one) the run does not have.
                    auth = os.path.join(tmp, "server-auth")
                    open(auth, "w").close()
                    subprocess.run(["xauth", "-q", "-f", auth, "add", ":0", "MIT-MAGIC-COOKIE-1",
                                    os.urandom(16).hex()], check=True, timeout=60)
                    # The pipe stays open while it runs: it writes the display's number, then a new line.
                    read_end, write_end = os.pipe()
                    xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-auth", auth, "-nolisten", "tcp"],
                                            pass_fds=[write_end], stderr=subprocess.DEVNULL)
                    os.close(write_end)
                    env["DISPLAY"] = ":" + os.read(read_end, 64).decode().strip()
                else:
                    found = unused_display()
                    if found is None:
                        print("%s: skipped, the displays :70 to :79 are all in use" % what)
                        continue
                    listener, number = found
                    env["DISPLAY"] = ":%d" % number
                    if server == "none":
                        listener.close()
                out = os.path.join(tmp, server, "out")
                try:
                    # A deadline well past the few seconds the run waits, for a slow machine.
                    r = subprocess.run([os.path.join(src, "scripts", "run"), "--no-build", "--build-dir", build,
                                        "--out", out], env=env, capture_output=True, text=True, timeout=120)
                except subprocess.TimeoutExpired:
                    failures.append("%s: the run still waited after 120 s" % what)
                    continue
                said = r.stderr.strip()
                if r.returncode != 1 or "\n" in said or not all(s in said for s in says) or \
                        "DISPLAY=%s " % env["DISPLAY"] not in said:
                    failures.append("%s: exit %d, said %r" % (what, r.returncode, said))
                if os.path.exists(os.path.dirname(out)):
                    failures.append("%s: --out was left behind" % what)
            finally:
                if listener is not None:
                    listener.close()
                if xvfb is not None:
                    xvfb.terminate()
                    xvfb.wait()
                    os.close(read_end)


def display_screen(src, build, failures):
    """With a display (DISPLAY set) and no --screen, the layout is made for the display's own
    screen, here an X server of 1366x768: every window found on it lies on it; the summary gives
    that X server's CPU beside quorvalen's. A short run in a process table of its own (skipped
    where this machine gives none: its feed would meet other runs')."""
    if not unshare_allowed():
        print("display_screen skipped: no private /dev/shm and process table here")
        return
    with tempfile.TemporaryDirectory() as tmp:
        read_end, write_end = os.pipe()
        xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1366x768x24",
                                 "-nolisten", "tcp"], pass_fds=[write_end], stderr=subprocess.DEVNULL)
        os.close(write_end)
        try:
            number = os.read(read_end, 64).decode().strip()
            env = dict(os.environ, DISPLAY=":" + number,
                       LSAN_OPTIONS="suppressions=%s:print_suppressions=0" % os.path.join(src, "tests", "lsan.supp"))
            for name in ("XAUTHORITY", "QV_RUN_ISOLATED"):
                env.pop(name, None)
            out = os.path.join(tmp, "out")
            r = subprocess.run([os.path.join(src, "scripts", "run"), "--no-build", "--build-dir", build, "--out", out,
                                "--seconds", "30", "--cars", "4", "--seed", "7"],
                               env=env, capture_output=True, text=True, timeout=600)
        finally:
            os.close(read_end)
            xvfb.terminate()
            xvfb.wait()
        try:
            with open(os.path.join(out, "layout.json")) as f:
                layout = json.load(f)
            with open(os.path.join(out, "summary.json")) as f:
                summary = json.load(f)
        except (OSError, ValueError) as e:
            failures.append("a run on a 1366x768 display: exit %d, no layout or summary (%s): %s" % (
                r.returncode, e, r.stderr[-1000:]))
            return
        windows = summary.get("overlays", [])
        off = [o.get("title") for o in windows if o["x"] < 0 or o["y"] < 0 or o["x"] + o["width"] > 1366
               or o["y"] + o["height"] > 768]
        if layout.get("screen") != "1366x768" or off:
            failures.append("a run on a 1366x768 display: laid out for %s; off the screen: %s" % (
                layout.get("screen"), off))
        # (Measured from 10 s after quorvalen is up: a machine too busy for that in the race's
        # 30 s measures nothing.)
        cpu = summary.get("cpu_percent_of_one_core")
        if cpu is not None and "x_server" not in cpu:
            failures.append("a run on a display: no CPU of its X server in the summary: %r" % cpu)


def help_texts(src, failures):
    """--help prints the header comment: its last line is text, not the script's first command."""
    for script in [os.path.join(src, "scripts", "run")] + sorted(glob.glob(os.path.join(src, "bench", "*.sh"))):
        r = subprocess.run([script, "--help"], capture_output=True, text=True, timeout=60)
        lines = r.stdout.strip().splitlines()
        if r.returncode != 0 or not lines or lines[-1].startswith("set -") or "#" in lines[0]:
            failures.append("%s --help: exit %d, ends %r" % (script, r.returncode, lines[-1:]))


def out_folders(src, failures):
    """--out: a folder with files in it, a folder another run holds (its lock taken here), a path
    under a file and, where this machine lets a process mount, a read-only file system."""
    with tempfile.TemporaryDirectory() as tmp:
        build = os.path.join(tmp, "none")
        full = os.path.join(tmp, "full")
        os.mkdir(full)
        open(os.path.join(full, "summary.json"), "w").close()
        held = os.path.join(tmp, "held")
        os.mkdir(held)
        a_file = os.path.join(tmp, "a-file")
        open(a_file, "w").close()
        cases = [(full, "is not empty"), (held, "is in use by another run"),
                 (os.path.join(a_file, "out"), "cannot be written")]
        with open(os.path.join(held, ".run.lock"), "a") as lock:
            fcntl.flock(lock, fcntl.LOCK_EX)
            for out, says in cases:
                r = run(src, ["--no-build", "--build-dir", build, "--out", out])
                said = r.stderr.strip()
                if r.returncode != 2 or "--out " + out not in said or says not in said:
                    failures.append("--out %s: exit %d, said %r" % (out, r.returncode, said))
        if os.listdir(full) != ["summary.json"]:
            failures.append("the files of a folder refused were touched: %s" % os.listdir(full))
        # Once the other run has ended, its (empty) folder can be used again.
        r = run(src, ["--no-build", "--build-dir", build, "--out", held])
        if r.returncode != 1 or "missing " not in r.stderr:
            failures.append("--out of a run that ended: exit %d, said %r" % (r.returncode, r.stderr))
        read_only = os.path.join(tmp, "ro")
        os.mkdir(read_only)
        script = 'mount -t tmpfs -o ro tmpfs "$1" && exec "$2" --no-build --build-dir "$3" --out "$1/out"'
        for extra in ([], ["--user", "--map-root-user"]):
            r = subprocess.run(["unshare", "--mount"] + extra + ["sh", "-c", script, "sh", read_only,
                               os.path.join(src, "scripts", "run"), build],
                               capture_output=True, text=True, timeout=120)
            if "mount:" in r.stderr or "unshare:" in r.stderr:
                continue  # this machine lets no process mount here
            if r.returncode != 2 or "Read-only file system" not in r.stderr or "give --out" not in r.stderr:
                failures.append("--out on a read-only file system: exit %d, said %r" % (r.returncode, r.stderr))
            break


def fonts(src, failures):
    with tempfile.TemporaryDirectory() as tmp:
        bin_dir = os.path.join(tmp, "bin")
        os.mkdir(bin_dir)
        npm = os.path.join(bin_dir, "npm")
        with open(npm, "w") as f:
            f.write(FAKE_NPM)
        os.chmod(npm, stat.S_IRWXU)
        build = os.path.join(tmp, "build")
        os.mkdir(build)
        for fail in (True, False):
            font_dir = os.path.join(tmp, "fonts-%s" % fail)
            env = dict(os.environ, PATH=bin_dir + os.pathsep + os.environ.get("PATH", ""), QV_FONT_DIR=font_dir)
            if fail:
                env["FAKE_NPM_FAIL"] = "1"
            r = run(src, ["--no-build", "--build-dir", build, "--out", os.path.join(tmp, "out")], env)
            fetched = os.path.exists(os.path.join(font_dir, "Barlow_400Regular.ttf"))
            said = r.stderr
            if fail:
                if r.returncode != 1 or "run scripts/install-deps" not in said or font_dir not in said:
                    failures.append("fonts not fetchable: exit %d, said %r" % (r.returncode, said))
                if os.path.exists(os.path.join(tmp, "out")):
                    failures.append("fonts not fetchable: --out was left behind")
            elif not fetched or "fetching them" not in said or "missing " + build not in said:
                failures.append("fonts fetchable: fetched %s, exit %d, said %r" % (fetched, r.returncode, said))


# (overlay set, screen, kinds placed at least, kinds that must be placed): scripts/run's layout for
# that screen. Every window it places lies on the screen, apart from the others; every kind of
# the set is placed or named in its report as left out (the least useful first), and a kind left
# out has no room left for it, even at the smallest window it was tried at (report:
# left_out_smallest). The kinds
# left out are the least useful: those that must be placed are. The typical set (10 kinds)
# keeps its own arrangement where that fits. With the programs built, every window of a set
# that was shrunk reads whole at its size and font scale (the render tool's --check-fit on the
# kind's default data): its main value whole, no text across its edge.
LAYOUTS = [("typical", 1920, 1080, 10, []), ("typical", 2560, 1440, 10, []), ("typical", 1366, 768, 10, []),
           ("typical", 800, 600, 10, []), ("typical", 640, 480, 7, ["Relative", "Standings", "Fuel", "DeltaBar"]),
           ("all", 2560, 1440, 28, []), ("all", 1920, 1080, 28, []), ("all", 1024, 768, 18, []),
           ("all", 800, 600, 11, ["Relative", "Standings", "Fuel", "DeltaBar", "LapTimer", "SessionTimer"]),
           ("all", 640, 480, 7, ["Relative", "Standings"])]
TYPICAL_FUEL = {"x": 30, "y": 410, "width": 320, "height": 560}
GAP = 8  # the room a window keeps from the others, and from the screen's top and left edges


def has_room(w, h, screen_w, screen_h, windows):
    """Whether a window of w x h fits on the screen GAP apart from `windows`: a spot that exists
    can be pushed up and left until its top and left edges are GAP below or right of another
    window's (or the screen's edge), so only those spots are tried."""
    xs = {GAP} | {o["x"] + o["width"] + GAP for o in windows}
    ys = {GAP} | {o["y"] + o["height"] + GAP for o in windows}
    return any(x + w <= screen_w and y + h <= screen_h and
               all(x >= o["x"] + o["width"] + GAP or o["x"] >= x + w + GAP or
                   y >= o["y"] + o["height"] + GAP or o["y"] >= y + h + GAP for o in windows)
               for x in xs for y in ys)


def fit_faults(build, kind, o):
    """What keeps a placed window from reading whole at its size, font scale and title strip, in
    either language; "" when nothing does."""
    with tempfile.TemporaryDirectory() as tmp:
        slot = os.path.join(tmp, "slot.json")
        with open(slot, "w") as f:
            json.dump({"slot": {"show_header": bool(o.get("show_header"))}}, f)
        for lang in ("en", "es"):
            r = subprocess.run([os.path.join(build, "tools", "overlay_render"), kind, "--fixture", slot,
                                "--size", "%dx%d" % (o["width"], o["height"]), "--font-scale",
                                str(o.get("font_scale", 1.0)), "--lang", lang, "--check", "--check-fit",
                                "--out", os.path.join(tmp, "frame.png")], capture_output=True, text=True, timeout=120)
            if r.returncode != 0:
                return "%s: %s" % (lang, r.stderr.strip() or "exit %d" % r.returncode)
        return ""


def layouts(src, build, failures):
    sys.path.insert(0, os.path.join(src, "tools"))
    sys.path.insert(0, os.path.join(src, "scripts"))
    from ui_client import KINDS  # noqa: E402 - the kinds' names, in kind order
    from run_layout import USEFUL  # noqa: E402 - the kinds from the most useful in a run to the least
    shrunk = {}  # (kind, window): what scripts/run gave a window of a shrunk set
    with tempfile.TemporaryDirectory() as tmp:
        for which, width, height, at_least, must_place in LAYOUTS:
            what = "--overlays %s --screen %dx%d" % (which, width, height)
            data = os.path.join(tmp, "%s-%dx%d" % (which, width, height))
            for sub in ("config", "profiles"):
                os.makedirs(os.path.join(data, sub))
            r = subprocess.run([sys.executable, os.path.join(src, "scripts", "run_layout.py"), data,
                                "http://127.0.0.1:9", which, str(width), str(height)],
                               capture_output=True, text=True, timeout=60)
            if r.returncode != 0:
                failures.append("%s: the layout step exited %d: %s" % (what, r.returncode, r.stderr.strip()))
                continue
            with open(os.path.join(data, "profiles", "default.json")) as f:
                overlays = json.load(f)["overlays"]
            shown = {KINDS[k]: o for k, o in enumerate(overlays) if o.get("enabled")}
            off = [k for k, o in shown.items() if o["x"] < 0 or o["y"] < 0 or o["x"] + o["width"] > width
                   or o["y"] + o["height"] > height]
            if off:
                failures.append("%s: off the screen: %s" % (what, ", ".join(off)))
            names = sorted(shown)
            over = ["%s over %s" % (a, b) for i, a in enumerate(names) for b in names[i + 1:]
                    if shown[a]["x"] < shown[b]["x"] + shown[b]["width"]
                    and shown[b]["x"] < shown[a]["x"] + shown[a]["width"]
                    and shown[a]["y"] < shown[b]["y"] + shown[b]["height"]
                    and shown[b]["y"] < shown[a]["y"] + shown[a]["height"]]
            if over:
                failures.append("%s: windows over each other: %s" % (what, "; ".join(over)))
            if len(shown) < at_least:
                failures.append("%s: %d kinds placed, not %d" % (what, len(shown), at_least))
            not_placed = [k for k in must_place if k not in shown]
            if not_placed:
                failures.append("%s: left out before less useful kinds: %s (placed: %s)" % (
                    what, ", ".join(not_placed), ", ".join(names)))
            try:
                report = json.loads(r.stdout)
            except ValueError:
                failures.append("%s: no report of what was placed and left out: %r" % (what, r.stdout))
                continue
            kinds = 10 if which == "typical" else len(KINDS)
            left_out = report.get("left_out", [])
            if sorted(report.get("placed", [])) != names or set(left_out) & set(names) or \
                    len(set(left_out)) + len(names) != kinds or not set(left_out) <= set(KINDS):
                failures.append("%s: placed %s, the report says placed %s, left out %s" % (
                    what, names, report.get("placed"), left_out))
            # Said as the run says them: the least useful first.
            if [USEFUL.index(k) for k in left_out if k in USEFUL] != sorted(
                    (USEFUL.index(k) for k in left_out if k in USEFUL), reverse=True):
                failures.append("%s: left out %s, not the least useful first" % (what, ", ".join(left_out)))
            smallest = report.get("left_out_smallest", {})
            for kind in left_out:
                if kind not in smallest:
                    failures.append("%s: %s left out, not said at what size" % (what, kind))
                elif has_room(smallest[kind][0], smallest[kind][1], width, height, list(shown.values())):
                    failures.append("%s: %s left out, but a %dx%d window of it has room" % (
                        what, kind, smallest[kind][0], smallest[kind][1]))
            if which == "typical" and width >= 1920 and height >= 1080 and \
                    {k: shown.get("Fuel", {}).get(k) for k in TYPICAL_FUEL} != TYPICAL_FUEL:
                failures.append("%s: the typical arrangement was not kept: Fuel at %s" % (what, shown.get("Fuel")))
            if report.get("scale", 1) < 1:
                for kind, o in shown.items():
                    key = (kind, o["width"], o["height"], o.get("font_scale", 1.0), bool(o.get("show_header")))
                    shrunk.setdefault(key, (what, o))
    if not build:
        return
    with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
        found = pool.map(lambda item: (item[1][0], item[0][0], fit_faults(build, item[0][0], item[1][1])),
                         sorted(shrunk.items()))
        for what, kind, faults in found:
            if faults:
                failures.append("%s: %s does not read whole: %s" % (what, kind, faults))


def main():
    src = sys.argv[1]
    failures = []
    missing_values(src, failures)
    bad_values(src, failures)
    out_folders(src, failures)
    out_left_as_it_was(src, failures)
    fonts(src, failures)
    help_texts(src, failures)
    builds_take_turns(src, failures)
    build = sys.argv[2] if len(sys.argv) > 2 else None
    layouts(src, build, failures)
    if build:
        feed_options(src, build, failures)
        x_servers(src, build, failures)
        display_screen(src, build, failures)
    if failures:
        print("FAILED:\n  " + "\n  ".join(failures))
        return 1
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
