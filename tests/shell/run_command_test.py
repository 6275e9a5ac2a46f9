#!/usr/bin/env python3
"""The run command end to end: scripts/run with its default race (time scale and lap time) for
a shorter time on a private X server, then what it reports is checked: laps recorded, batches
uploaded to the fake cloud, the run isolated where the machine allows it, every typical
overlay on the screenshot drawing beyond its card and title, and the memory series begun once
the program was up. With --short, a race too short for a lap: the capture is discarded, and the
run says so and what to do. With --no-valid-lap, a race whose only completed lap is not
valid (the player reset to the pits in it): the run says no valid lap was uploaded. With --interrupt, a Ctrl-C as a
terminal sends it (SIGINT to the run's whole process group) in the middle of the race: the run
still stops everything in order, uploads and reports, saying it was interrupted; with
--interrupt-twice, the cloud gone and a second Ctrl-C while it stops end everything at once,
and the run says what is left to upload: what quorvalen, started again on the run's data
folder, then uploads. With --shared, a run without a private /dev/shm (no unshare command on
its PATH) whose feed ends early: it says so and names the feed, and its stop says nothing of
the machine's processes it passes over. With --ctrl-c-steps, a Ctrl-C while one of the run's
own steps runs (the layout, the screenshot; once, or as the second; the step held at its start
until the Ctrl-C was sent): the run ends as after a Ctrl-C at any other moment. With --no-session, races in which quorvalen records no session
(the feed's --spectate, --memory-name): the result says what the run saw and what to change.

    run_command_test.py [--short | --no-valid-lap | --interrupt | --interrupt-twice | --shared |
                         --ctrl-c-steps | --no-session] SOURCE_DIR BUILD_DIR
"""
import json
import os
import re
import shutil
import signal
import sqlite3
import stat
import subprocess
import sys
import threading
import time

from path_without import path_without

# Pixels of an overlay's content area (the window less its title strip and the card's margins)
# that stand out from the area's main colour (x_screenshot's "content_drawn_pixels"). A window
# showing only its card and title has none: the card is one flat colour there. A single short
# text or a bar is well over this.
MIN_CONTENT_PIXELS = 30

# quorvalen's resident size once it is up (engines and overlays started) is well over this in
# every build (about 55 MiB in Release with the typical overlays); a process only just started
# holds a few MiB.
MIN_UP_RSS_KIB = 30 * 1024

# The exit code of a test that could not run here (CTest's SKIP_RETURN_CODE).
SKIPPED = 77

# Signals this far apart (seconds) are two events to the run, not one: it takes those that come
# within a quarter of a second of each other for one event's (a terminal's close sends two).
APART = 1.0

def private_shm(pid=True):
    """The command prefix that runs a command with a /dev/shm of its own, and with `pid` a process
    table of its own too (as scripts/run isolates itself); None where this machine allows neither
    as this user nor in a user namespace."""
    namespaces = ["--mount", "--propagation", "private"] + (["--pid", "--fork", "--mount-proc"] if pid else [])
    mount = ["sh", "-c", 'mount -t tmpfs -o mode=1777 tmpfs /dev/shm && exec "$@"', "sh"]
    unshare = shutil.which("unshare")
    for extra in ([], ["--user", "--map-root-user"]):
        if unshare is None:
            return None
        prefix = [unshare] + extra + namespaces + mount
        try:
            probe = subprocess.run(prefix + ["true"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        except OSError:
            return None
        if probe.returncode == 0:
            return prefix
    return None


def unshare_allowed():
    """Whether this machine gives a process private mount and PID namespaces (as scripts/run asks)."""
    return private_shm() is not None


def queue_db(out):
    return os.path.join(out, "appdata", "Quorvalen", "spool", "uploader_queue.sqlite")


def query(out, sql):
    """The rows of `sql` on the run's queue database (read only); [] while it cannot be read."""
    try:
        con = sqlite3.connect("file:%s?mode=ro" % queue_db(out), uri=True, timeout=5)
        try:
            return con.execute(sql).fetchall()
        finally:
            con.close()
    except sqlite3.Error:
        return []


def cloud_pid(out):
    """The pid of the run's loopback cloud (the one writing OUT/cloud.json), as seen from here."""
    status = os.path.join(os.path.realpath(out), "cloud.json").encode()
    for entry in os.listdir("/proc"):
        try:
            with open("/proc/%s/cmdline" % entry, "rb") as f:
                args = f.read().split(b"\0")
        except OSError:
            continue
        if args[0].endswith(b"fake_cloud_server") and status in args:
            return int(entry)
    return None


def next_start(build, appdata, work):
    """Inside a namespace of its own: quorvalen started again on a run's data folder, its
    config.json pointed at a new loopback cloud, until its queue holds nothing waiting (or 300 s);
    prints the cloud's status."""
    os.makedirs(os.path.join(work, "run"), mode=0o700)
    cloud = subprocess.Popen([os.path.join(build, "tools", "fake_cloud_server"), "--status",
                              os.path.join(work, "cloud.json"), "--upload-token", "run-upload-token"],
                             stdout=subprocess.PIPE, text=True)
    url = cloud.stdout.readline().strip()
    config = os.path.join(appdata, "Ombrelio", "config", "config.json")
    with open(config) as f:
        settings = json.load(f)
    settings["server_url"] = url
    with open(config, "w") as f:
        json.dump(settings, f)
    read_end, write_end = os.pipe()
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-nolisten", "tcp"], pass_fds=[write_end],
                            stderr=subprocess.DEVNULL)
    os.close(write_end)
    display = os.read(read_end, 64).decode().strip()
    env = dict(os.environ, DISPLAY=":" + display, LOCALAPPDATA=appdata, HOME=work,
               XDG_RUNTIME_DIR=os.path.join(work, "run"), DBUS_SESSION_BUS_ADDRESS="disabled:",
               QV_DISABLE_OVERLAYS="1")
    with open(os.path.join(work, "quorvalen.log"), "w") as log:
        app = subprocess.Popen([os.path.join(build, "quorvalen")], env=env, stdout=log, stderr=log)
        waiting = ("SELECT COUNT(*) FROM local_upload_batches WHERE status IN ('pending', 'failed', 'uploading')")
        deadline = time.monotonic() + 300
        out = os.path.dirname(appdata)
        time.sleep(1)
        while time.monotonic() < deadline and app.poll() is None and query(out, waiting) != [(0,)]:
            time.sleep(0.5)
        for process in (app, cloud, xvfb):
            process.terminate()
            try:
                process.wait(30)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
    with open(os.path.join(work, "cloud.json")) as f:
        print(f.read().replace("\n", " "))
    return 0


def next_start_uploads(build, out):
    """What quorvalen uploads when it next starts on the run's data folder: the batches a new
    loopback cloud accepts (None where this machine gives it no private /dev/shm)."""
    prefix = private_shm()
    if prefix is None:
        return None
    work = out + "-next-start"
    shutil.rmtree(work, ignore_errors=True)
    r = subprocess.run(prefix + [sys.executable, os.path.abspath(__file__), "--next-start", build,
                                 os.path.join(out, "appdata"), work],
                       stdout=subprocess.PIPE, text=True, timeout=420)
    try:
        return json.loads(r.stdout.strip().splitlines()[-1])["batches_accepted"]
    except (IndexError, ValueError, KeyError):
        print("the next start reported nothing: %r" % r.stdout)
        return -1


def run_env(src):
    env = dict(os.environ)
    # Always a private X server, whatever display the machine has.
    env.pop("DISPLAY", None)
    env.pop("XAUTHORITY", None)
    env.pop("QV_RUN_ISOLATED", None)
    env["LSAN_OPTIONS"] = "suppressions=%s:print_suppressions=0" % os.path.join(src, "tests", "lsan.supp")
    return env


def run_args(src, build, out, seconds, extra):
    # A folder of an earlier run of this test is refused by scripts/run: it starts empty.
    shutil.rmtree(out, ignore_errors=True)
    # scripts/run isolates itself (a /dev/shm and a process table of its own) where the machine
    # allows it, so it neither sees nor disturbs another simulator feed.
    cmd = [os.path.join(src, "scripts", "run"), "--no-build", "--build-dir", build,
           "--out", out, "--seconds", seconds, "--cars", "8", "--seed", "7"] + extra
    print("running:", " ".join(cmd), flush=True)
    return cmd


def last_line(text):
    return text.strip().splitlines()[-1] if text.strip() else ""


def read_summary(out):
    """The run's summary.json; None (said) when it cannot be read."""
    try:
        with open(os.path.join(out, "summary.json")) as f:
            return json.load(f)
    except Exception as e:  # noqa: BLE001 - any failure to read is the finding
        print("no summary: %s" % e)
        return None


def reported(failures, last):
    """The test's exit code, after its findings (or the run's last line when there are none)."""
    if failures:
        print("FAILED:\n  " + "\n  ".join(failures))
        return 1
    print("ok: %s" % last)
    return 0


def run_command(src, build, out, seconds, extra):
    return subprocess.run(run_args(src, build, out, seconds, extra), env=run_env(src), timeout=900,
                          stdout=subprocess.PIPE, text=True)


def wait_until(done, proc, seconds):
    """Polls `done` until it holds (True), `proc` has ended or `seconds` have passed (False)."""
    deadline = time.monotonic() + seconds
    while not done():
        if proc.poll() is not None or time.monotonic() > deadline:
            return done()
        time.sleep(0.2)
    return True


def default_sigint():
    # As a shell starts a command in a terminal: SIGINT at its default action (a background
    # job of a script would start with it ignored).
    signal.signal(signal.SIGINT, signal.SIG_DFL)


def interrupted_race(src, build, twice):
    """scripts/run in a process group of its own, as a terminal's foreground job; SIGINT to the
    whole group, as Ctrl-C sends it, once quorvalen has recorded a valid lap (the second lap it
    sees: the first is joined under way), however long the machine takes to get there. With
    `twice`, the run's cloud is ended first, so that the batches of the session the stop closes
    are refused; a second Ctrl-C once one of them is "failed" ends everything at once."""
    out = os.path.join(build, "run-command-interrupt%s-test" % ("-twice" if twice else ""))
    proc = subprocess.Popen(run_args(src, build, out, "300", []), env=run_env(src), stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, start_new_session=True,
                            preexec_fn=default_sigint)
    said = []
    seen = {"up": threading.Event()}

    def read_stderr():
        for line in proc.stderr:
            said.append(line)
            sys.stdout.write("  " + line)
            if "quorvalen is up" in line:
                seen["up"].set()
    reader = threading.Thread(target=read_stderr)
    reader.start()
    failures = []
    valid_lap = "SELECT COUNT(*) FROM local_laps WHERE status = 'closed' AND valid = 1"
    if not seen["up"].wait(300):
        failures.append("quorvalen was not up within 300 s")
    elif not wait_until(lambda: query(out, valid_lap) not in ([], [(0,)]), proc, 300):
        failures.append("no valid lap was recorded (within 300 s of quorvalen being up, or before the race ended)")
    else:
        if twice:
            pid = cloud_pid(out)
            if pid is None:
                failures.append("the run's cloud was not found")
            else:
                os.kill(pid, signal.SIGTERM)
        os.killpg(proc.pid, signal.SIGINT)
        if twice:
            refused = "SELECT COUNT(*) FROM local_upload_batches WHERE status = 'failed'"
            if not wait_until(lambda: query(out, refused) not in ([], [(0,)]), proc, 300):
                failures.append("no batch was refused before the run ended (or within 300 s of a Ctrl-C)")
            time.sleep(APART)
            os.killpg(proc.pid, signal.SIGINT)
    try:
        stdout, _ = proc.communicate(timeout=600)
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
        stdout, _ = proc.communicate()
        failures.append("the run did not end within 600 s of a Ctrl-C")
    reader.join()
    print(stdout)
    stderr = "".join(said)
    last = last_line(stdout)
    if "integer expression expected" in stderr or "Traceback" in stderr:
        failures.append("the script itself failed on the Ctrl-C")
    try:
        with open(os.path.join(out, "summary.json")) as f:
            summary = json.load(f)
    except Exception as e:  # noqa: BLE001 - any failure to read is the finding
        summary = {}
        failures.append("no summary: %s" % e)
    if twice:
        if proc.returncode != 130:
            failures.append("scripts/run ended with %d, not 130 (ended at once)" % proc.returncode)
        if "left to upload:" not in stdout or "when it next starts on this data folder" not in last:
            failures.append("the run does not say what is left to upload and when it goes: %r" % last)
        if summary.get("interrupted") != 2 or summary.get("batches_pending") is None:
            failures.append("summary.json does not tell the second Ctrl-C and what is left: %r" % summary)
        said = re.search(r"^left to upload: +(\d+) batches", stdout, re.M)
        print("batches by state at the end: %r" % query(out, "SELECT status, COUNT(*) FROM local_upload_batches "
                                                           "GROUP BY status"))
        uploaded = next_start_uploads(build, out)
        if uploaded is None:
            print("(what the next start uploads is not checked: no private /dev/shm here)")
        elif not said or int(said.group(1)) != uploaded:
            failures.append("left to upload: said %s batches, the next start uploaded %d" % (
                said.group(1) if said else "nothing", uploaded))
    else:
        if proc.returncode != 0:
            failures.append("scripts/run ended with %d, not 0 (recorded and uploaded)" % proc.returncode)
        if "interrupted:" not in stdout or not last.startswith("result:              interrupted after"):
            failures.append("the summary does not say it was interrupted: %r" % last)
        if not summary.get("interrupted") or not summary.get("cloud", {}).get("batches_accepted"):
            failures.append("interrupted once, nothing was uploaded: %r" % summary.get("cloud"))
        if summary.get("quorvalen_exit") != "0":
            failures.append("quorvalen did not stop cleanly: %r" % summary.get("quorvalen_exit"))
    return reported(failures, last)


def short_race(src, build):
    """A race too short for a lap: the capture is discarded at the close, nothing is uploaded, and
    the run's last line says why and suggests a longer --seconds; its lap count does not claim a
    lap. The race's laps take 600 s at half speed, about 20 minutes of the feed's running (the
    first crossing of the line a whole lap after the start), longer than this test may run: no
    lap is completed however slow the machine. Its 20 s leave the capture the samples it needs
    to be discarded for want of a lap rather than of samples (80, some 25 a second at half
    speed) even when quorvalen is slow to start. Every kind on the smallest screen: the
    windows found lie on it, and the summary names the kinds left out for want of room."""
    out = os.path.join(build, "run-command-short-test")
    result = run_command(src, build, out, "20", ["--time-scale", "0.5", "--lap-time", "600", "--overlays", "all",
                                                 "--screen", "640x480"])
    print(result.stdout)
    failures = []
    summary = read_summary(out)
    if summary is None:
        return 1
    if result.returncode != 3:
        failures.append("scripts/run ended with %d, not 3 (nothing uploaded)" % result.returncode)
    if summary.get("laps_completed") != 0:
        failures.append("completed laps: %r" % summary.get("laps_completed"))
    if "discarded_no_completed_laps" not in (summary.get("sessions_discarded") or {}):
        failures.append("no session discarded for want of a completed lap: %r" % summary.get("sessions_discarded"))
    last = last_line(result.stdout)
    if "no lap was completed" not in last or "--seconds" not in last:
        failures.append("the last line does not say why: %r" % last)
    if " 0 laps completed" not in result.stdout:
        failures.append("the recorded line counts a lap that was not completed")
    windows = summary.get("overlays", [])
    off = [o.get("title") for o in windows if o["x"] < 0 or o["y"] < 0 or o["x"] + o["width"] > 640
           or o["y"] + o["height"] > 480]
    if off or not windows:
        failures.append("%d windows on the screen, off it: %s" % (len(windows), off))
    left_out = summary.get("overlays_left_out") or []
    said = [line for line in result.stdout.splitlines() if line.startswith("overlays left out:")]
    if len(windows) + len(left_out) != 28 or not said or not all(k in said[0] for k in left_out):
        failures.append("%d windows, %d kinds said left out: %r" % (len(windows), len(left_out), said))
    if failures:
        print("FAILED:\n  " + "\n  ".join(failures))
        print(json.dumps(summary, indent=2))
        return 1
    print("ok: %s" % last)
    return 0


def no_valid_lap(src, build):
    """45 s laps in real time for 50 s, the player reset to the pits in lap 1: the race holds
    one completed lap, which the simulator does not time, so the laps batch the cloud accepts
    holds none. The run says that no valid lap was uploaded and ends with 3, as README's table
    gives, not "recorded and uploaded" with 0. (The reset makes lap 1 not valid however soon
    quorvalen sees the race begin.)"""
    out = os.path.join(build, "run-command-no-valid-lap-test")
    result = run_command(src, build, out, "50",
                         ["--time-scale", "1", "--lap-time", "45", "--", "--player-reset-lap", "1"])
    print(result.stdout)
    failures = []
    # The race this test needs, read from what was recorded: a lap completed (a later lap of its
    # session follows it), none valid, a batch accepted.
    completed = query(out, "SELECT COUNT(*) FROM local_laps l WHERE status = 'closed' AND EXISTS (SELECT 1 "
                           "FROM local_laps n WHERE n.local_session_id = l.local_session_id "
                           "AND n.lap_number > l.lap_number)")
    valid = query(out, "SELECT COUNT(*) FROM local_laps WHERE valid = 1")
    synced = query(out, "SELECT COUNT(*) FROM local_upload_batches WHERE status = 'synced'")
    if completed in ([], [(0,)]) or valid != [(0,)] or synced in ([], [(0,)]):
        print("FAILED: not the race this test needs: completed %r, valid %r, batches uploaded %r" % (
            completed, valid, synced))
        return 1
    summary = read_summary(out)
    if summary is None:
        return 1
    last = last_line(result.stdout)
    if result.returncode != 3:
        failures.append("scripts/run ended with %d, not 3 (no valid lap uploaded)" % result.returncode)
    if "no valid lap uploaded" not in last:
        failures.append("the last line does not say that no valid lap was uploaded: %r" % last)
    if "holding 0 valid laps" not in result.stdout or summary.get("valid_laps_uploaded") != 0:
        failures.append("the uploaded line does not say it holds no valid lap: %r" % summary.get("valid_laps_uploaded"))
    return reported(failures, last)


def shared_run(src, build):
    """A run without a private /dev/shm: no unshare command on its PATH. It says so with README's
    line; its stop, which looks at every process of the machine for those on its session bus,
    says nothing of those it cannot read or that are gone. Its feed ends after 3 s of its own
    (--run-seconds), long before the race time: the result names the feed. This test gives the
    run a /dev/shm of its own, and the feed keeps its own name (--no-rename), so that the
    machine's simulator names stay free; quorvalen then records nothing."""
    prefix = private_shm(pid=False)
    if prefix is None:
        print("skipped: no private /dev/shm here for a run without one")
        return SKIPPED
    out = os.path.join(build, "run-command-shared-test")
    env = run_env(src)
    bin_dir = os.path.join(build, "run-command-shared-bin")
    shutil.rmtree(bin_dir, ignore_errors=True)
    env["PATH"] = path_without(bin_dir, "unshare")
    result = subprocess.run(prefix + run_args(src, build, out, "60", ["--", "--no-rename", "--run-seconds", "3"]),
                            env=env, timeout=900, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    print(result.stdout)
    print(result.stderr)
    failures = []
    last = last_line(result.stdout)
    if "run: no private /dev/shm here (no unshare command on the PATH)" not in result.stderr:
        failures.append("the run does not say it has no private /dev/shm")
    proc_lines = [line for line in result.stderr.splitlines() if "/proc/" in line]
    if proc_lines:
        failures.append("%d lines about the machine's processes, e.g. %r" % (len(proc_lines), proc_lines[0]))
    if result.returncode != 1 or "a program failed: the feed ended before the race time was over" not in last:
        failures.append("exit %d, the result does not name the feed: %r" % (result.returncode, last))
    return reported(failures, last)


def runtime_events(out):
    """The text of quorvalen's runtime event logs in a run's folder ("" while there are none)."""
    logs = os.path.join(out, "appdata", "Ombrelio", "client_nvx_iracing", "logs")
    text = ""
    try:
        for name in sorted(os.listdir(logs)):
            if name.startswith("iracing-runtime-"):
                with open(os.path.join(logs, name), errors="replace") as f:
                    text += f.read()
    except OSError:
        pass
    return text


def watched_run(args, env, ctrl_c_when, failures, held=None):
    """scripts/run with `args` as a terminal's foreground job (a process group of its own), its
    standard error shown as it comes; with `ctrl_c_when` (a test of the lines said so far), a
    Ctrl-C (SIGINT to the whole group) once it holds, waited for up to 300 s. With `held` (the
    mark file of a stand-in, CTRL_C_STAND_IN), a Ctrl-C once the stand-in holds, and then the
    stand-in goes on. Returns the run's exit code, standard output and standard error."""
    proc = subprocess.Popen(args, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            start_new_session=True, preexec_fn=default_sigint)
    said = []
    out_lines = []

    def read(stream, lines, show):
        for line in stream:
            lines.append(line)
            if show:
                sys.stdout.write("  " + line)
    readers = [threading.Thread(target=read, args=(proc.stderr, said, True)),
               threading.Thread(target=read, args=(proc.stdout, out_lines, False))]
    for reader in readers:
        reader.start()
    if ctrl_c_when is not None:
        if wait_until(lambda: ctrl_c_when("".join(said)), proc, 300):
            os.killpg(proc.pid, signal.SIGINT)
        else:
            failures.append("the moment for the Ctrl-C did not come (within 300 s, or before the run ended)")
    if held is not None:
        if wait_until(lambda: os.path.exists(held), proc, 300):
            if ctrl_c_when is not None:
                # A second Ctrl-C of its own, not the first one's event.
                wait_until(lambda: "interrupted (Ctrl-C)" in "".join(said), proc, 300)
                time.sleep(APART)
            os.killpg(proc.pid, signal.SIGINT)
        else:
            failures.append("the step for the Ctrl-C was not run (within 300 s, or before the run ended)")
        with open(held + ".go", "w"):
            pass
    try:
        proc.wait(timeout=600)
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
        proc.wait()
        failures.append("the run did not end within 600 s")
    for reader in readers:
        reader.join()
    stdout = "".join(out_lines)
    print(stdout)
    return proc.returncode, stdout, "".join(said)


# A program of the run's that, as it starts with an argument holding MATCH, writes the file MARK
# and holds until MARK.go exists (the test presses Ctrl-C meanwhile, as a terminal sends it:
# SIGINT to the run's whole process group), then goes on as the program. The step's own process
# group is not the terminal's: a signal the step sent there would not reach the run.
CTRL_C_STAND_IN = """#!/bin/sh
for a in "$@"; do
  case "$a" in
    *MATCH*) : > "MARK"; i=0
             while [ ! -e "MARK.go" ] && [ $i -lt 3000 ]; do sleep 0.1; i=$((i + 1)); done
             break ;;
  esac
done
exec REAL "$@"
"""


def stand_in(path, real, match, mark):
    with open(path, "w") as f:
        f.write(CTRL_C_STAND_IN.replace("MATCH", match).replace("REAL", real).replace("MARK", mark))
    os.chmod(path, stat.S_IRWXU)


def build_with_stand_in(build, folder, program, match, mark):
    """A build folder of links to BUILD_DIR's programs (and its cache, which names the fonts),
    `program` among its tools a stand-in holding for a Ctrl-C (CTRL_C_STAND_IN)."""
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(os.path.join(folder, "tools"))
    for name in ("quorvalen", "CMakeCache.txt"):
        os.symlink(os.path.join(build, name), os.path.join(folder, name))
    for name in ("sim_feed", "fake_cloud_server", "x_screenshot"):
        if name == program:
            stand_in(os.path.join(folder, "tools", name), os.path.join(build, "tools", name), match, mark)
        else:
            os.symlink(os.path.join(build, "tools", name), os.path.join(folder, "tools", name))
    return folder


def quorvalen_up(out):
    # Up (its user-interface socket answers) with its queue database made: a race it records.
    return lambda said: "quorvalen is up" in said and os.path.exists(queue_db(out))


# (what, the program at whose start the test sends a Ctrl-C and the argument that marks it,
# --seconds, whether the test sends a Ctrl-C first, once quorvalen is up, expected exit codes,
# lines the output holds): a Ctrl-C while a step of the run's own runs. The layout is made as
# quorvalen's data folder is, before the race begins: the run then starts neither the feed nor
# quorvalen, takes no screenshot and reports. The screenshot is taken once the race time is over
# (5 s: a lap or none, joined under way, so no valid one or one); a second Ctrl-C then ends
# everything at once, the screen not looked at.
CTRL_C_STEPS = [
    ("a Ctrl-C as the layout is made", "python3", "run_layout.py", "60", False, (3,),
     [r"^interrupted: +Ctrl-C after 0 s of the 60 s race; everything was stopped in order$",
      r"^exit codes: +feed not started, quorvalen not started, cloud 0, screenshot not taken$",
      r"^result: +interrupted after 0 s of the 60 s race; nothing to upload: no session was recorded: the "
      r"Ctrl-C came before the race began"]),
    ("a Ctrl-C as the screenshot is taken", "x_screenshot", "--out", "5", False, (0, 3),
     [r"^interrupted: +Ctrl-C after \d+ s of the 5 s race; everything was stopped in order$",
      r"^exit codes: +feed 0, quorvalen 0, cloud 0, screenshot 0$", r"^result: +interrupted after \d+ s"]),
    ("a second Ctrl-C as the screenshot is taken", "x_screenshot", "--out", "300", True, (130,),
     [r"^overlays on screen: +not looked at \(second Ctrl-C\)$", r"^screenshot: +not taken \(second Ctrl-C\)$",
      r"^exit codes: .*screenshot not taken$", r"^result: +interrupted twice"]),
]


def ctrl_c_steps(src, build):
    failures = []
    last = ""
    for what, program, match, seconds, first, codes, says in CTRL_C_STEPS:
        print("---- %s" % what)
        out = os.path.join(build, "run-command-ctrl-c-step-test")
        env = run_env(src)
        bin_dir = os.path.join(build, "run-command-ctrl-c-step-bin")
        shutil.rmtree(bin_dir, ignore_errors=True)
        os.makedirs(bin_dir)
        mark = os.path.join(bin_dir, "held")
        fake_build = build
        if program == "python3":
            stand_in(os.path.join(bin_dir, "python3"), shutil.which("python3"), match, mark)
            env["PATH"] = bin_dir + os.pathsep + env.get("PATH", "")
        else:
            fake_build = build_with_stand_in(build, os.path.join(build, "run-command-ctrl-c-step-build"), program,
                                             match, mark)
        found = []
        code, stdout, stderr = watched_run(run_args(src, fake_build, out, seconds, []), env,
                                           quorvalen_up(out) if first else None, found, held=mark)
        last = last_line(stdout)
        found += ["exit %d, not %s" % (code, " or ".join(map(str, codes)))] if code not in codes else []
        found += ["not said: %s" % e for e in says if not re.search(e, stdout, re.M)]
        if "Traceback" in stderr or "a program failed" in stdout:
            found.append("a step failed on the Ctrl-C")
        summary = read_summary(out) or {}
        if summary.get("interrupted") != (2 if first else True):
            found.append("summary.json does not say it was interrupted: %r" % summary.get("interrupted"))
        failures += ["%s: %s" % (what, f) for f in found]
    return reported(failures, last)


# (feed options after --, --seconds, what the test waits for before a Ctrl-C (None: no Ctrl-C),
# the result line matches): races in which quorvalen records no session. The player only
# watches: a Ctrl-C once quorvalen has read the race (however long a slow machine takes to get
# there). The feed publishes where quorvalen does not read: the whole race, short.
NO_SESSION = [
    (["--spectate"], "300", lambda out: lambda said: '"iracing.sdk.connected"' in runtime_events(out),
     r"^result: +interrupted after \d+ s of the 300 s race; nothing to upload: no session was recorded: quorvalen "
     r"read the race, but no car of the player's drove in it \(the feed's --spectate: the player only watches\); "
     r"drop --spectate from the options after --$"),
    (["--memory-name", "/qvtest"], "15", None,
     r"^result: +nothing to upload: no session was recorded: quorvalen never read the race: the feed published it "
     r"where quorvalen does not read \(--memory-name /qvtest after --\); drop --memory-name$"),
]


def no_session(src, build):
    failures = []
    last = ""
    for options, seconds, when, says in NO_SESSION:
        what = "-- " + " ".join(options)
        print("---- %s" % what)
        out = os.path.join(build, "run-command-no-session-test")
        found = []
        code, stdout, _ = watched_run(run_args(src, build, out, seconds, ["--"] + options), run_env(src),
                                      when(out) if when else None, found)
        last = last_line(stdout)
        if code != 3 or not re.search(says, last):
            found.append("exit %d, said %r" % (code, last))
        if not re.search(r"^recorded: +0 sessions, 0 laps completed", stdout, re.M):
            found.append("the recorded line does not say that nothing was recorded")
        failures += ["%s: %s" % (what, f) for f in found]
    return reported(failures, last)


def main():
    if sys.argv[1] == "--next-start":
        return next_start(*sys.argv[2:5])
    if sys.argv[1] == "--short":
        return short_race(sys.argv[2], sys.argv[3])
    if sys.argv[1] == "--no-valid-lap":
        return no_valid_lap(sys.argv[2], sys.argv[3])
    if sys.argv[1] == "--shared":
        return shared_run(sys.argv[2], sys.argv[3])
    if sys.argv[1] == "--ctrl-c-steps":
        return ctrl_c_steps(sys.argv[2], sys.argv[3])
    if sys.argv[1] == "--no-session":
        return no_session(sys.argv[2], sys.argv[3])
    if sys.argv[1] in ("--interrupt", "--interrupt-twice"):
        return interrupted_race(sys.argv[2], sys.argv[3], sys.argv[1] == "--interrupt-twice")
    src, build = sys.argv[1], sys.argv[2]
    out = os.path.join(build, "run-command-test")
    result = run_command(src, build, out, os.environ.get("QV_RUN_TEST_SECONDS", "40"), sys.argv[3:])
    print(result.stdout)
    failures = []
    if result.returncode != 0:
        failures.append("scripts/run ended with %d" % result.returncode)
    try:
        with open(os.path.join(out, "summary.json")) as f:
            summary = json.load(f)
    except Exception as e:  # noqa: BLE001 - any failure to read is the finding
        print("no summary: %s" % e)
        for name in ("quorvalen.log", "feed.log", "cloud.log"):
            path = os.path.join(out, name)
            if os.path.exists(path):
                print("---- %s" % name)
                print(open(path, errors="replace").read()[-4000:])
        return 1

    if not summary.get("laps"):
        failures.append("no laps recorded")
    if not summary.get("sessions"):
        failures.append("no session recorded")
    if not summary.get("batches_built"):
        failures.append("no batches built")
    if not summary.get("cloud", {}).get("batches_accepted"):
        failures.append("no batch uploaded to the fake cloud")
    shot = summary.get("screenshot")
    if not shot or not os.path.exists(shot) or os.path.getsize(shot) == 0:
        failures.append("no screenshot")
    if unshare_allowed() and not summary.get("isolated"):
        failures.append("the run was not isolated although this machine allows it")
    overlays = summary.get("overlays", [])
    painted = [o for o in overlays if o.get("non_background_fraction", 0) > 0.05 and o.get("colours", 0) > 2]
    if len(overlays) < 5:
        failures.append("only %d overlay windows on screen" % len(overlays))
    if len(painted) < len(overlays) or not painted:
        empty = [o.get("title") for o in overlays if o not in painted]
        failures.append("overlays with nothing painted: %s" % empty)
    rss = summary.get("rss_kib") or {}
    first_rss = rss[min(rss, key=int)] if rss else 0
    if first_rss < MIN_UP_RSS_KIB:
        failures.append("the memory series began before quorvalen was up (first sample %d KiB)" % first_rss)
    too_small = [o.get("title") for o in overlays if not o.get("content_pixels")]
    if too_small:
        failures.append("overlays without a content area to look at (window too small): %s" % too_small)
    card_only = [o.get("title") for o in overlays
                 if o.get("content_pixels") and o.get("content_drawn_pixels", 0) < MIN_CONTENT_PIXELS]
    if card_only:
        failures.append("overlays showing only their card and title: %s" % card_only)

    if failures:
        print("FAILED:\n  " + "\n  ".join(failures))
        print(json.dumps(summary, indent=2))
        for name in ("quorvalen.log", "feed.log"):
            path = os.path.join(out, name)
            if os.path.exists(path):
                print("---- %s (end)" % name)
                print(open(path, errors="replace").read()[-4000:])
        return 1
    print("ok: %d laps, %d batches uploaded, %d overlays painted, %d of them beyond card and title" % (
        summary["laps"], summary["cloud"]["batches_accepted"], len(painted),
        len(overlays) - len(card_only)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
