#!/usr/bin/env python3
"""The run command end to end: scripts/run with its default race (time scale and lap time) for
a shorter time on a private X server, then what it reports is checked: laps recorded, batches
uploaded to the fake cloud, the run isolated where the machine allows it, every typical
overlay on the screenshot drawing beyond its card and title, and the memory series begun once
the program was up. With --short, a race too short for a lap: the capture is discarded, and the
run says so and what to do. With --interrupt, a Ctrl-C as a terminal sends it (SIGINT to the
run's whole process group) in the middle of the race: the run still stops everything in order,
uploads and reports, saying it was interrupted; with --interrupt-twice, a second Ctrl-C while it
stops ends everything at once, and the run says what is left to upload.

    run_command_test.py [--short | --interrupt | --interrupt-twice] SOURCE_DIR BUILD_DIR
"""
import json
import os
import shutil
import signal
import subprocess
import sys
import threading
import time

# Pixels of an overlay's content area (the window less its title strip and the card's margins)
# that stand out from the area's main colour (x_screenshot's "content_drawn_pixels"). A window
# showing only its card and title has none: the card is one flat colour there. A single short
# text or a bar is well over this.
MIN_CONTENT_PIXELS = 30

# quorvalen's resident size once it is up (engines and overlays started) is well over this in
# every build (about 55 MiB in Release with the typical overlays); a process only just started
# holds a few MiB.
MIN_UP_RSS_KIB = 30 * 1024

def unshare_allowed():
    """Whether this machine gives a process private mount and PID namespaces (as scripts/run asks)."""
    private = ["unshare", "--mount", "--propagation", "private", "--pid", "--fork", "--mount-proc",
               "sh", "-c", 'mount -t tmpfs -o mode=1777 tmpfs /dev/shm && exec "$@"', "sh", "true"]
    for extra in ([], ["--user", "--map-root-user"]):
        try:
            probe = subprocess.run(private[:1] + extra + private[1:], stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL)
        except OSError:
            return False
        if probe.returncode == 0:
            return True
    return False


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


def run_command(src, build, out, seconds, extra):
    return subprocess.run(run_args(src, build, out, seconds, extra), env=run_env(src), timeout=900,
                          stdout=subprocess.PIPE, text=True)


def default_sigint():
    # As a shell starts a command in a terminal: SIGINT at its default action (a background
    # job of a script would start with it ignored).
    signal.signal(signal.SIGINT, signal.SIG_DFL)


def interrupted_race(src, build, twice):
    """scripts/run in a process group of its own, as a terminal's foreground job; SIGINT to the
    whole group, as Ctrl-C sends it, some 25 s after quorvalen is up (two laps at least), and
    with `twice` a second one once the run has begun to stop."""
    out = os.path.join(build, "run-command-interrupt%s-test" % ("-twice" if twice else ""))
    proc = subprocess.Popen(run_args(src, build, out, "300", []), env=run_env(src), stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, start_new_session=True,
                            preexec_fn=default_sigint)
    said = []
    seen = {"up": threading.Event(), "stopping": threading.Event()}

    def read_stderr():
        for line in proc.stderr:
            said.append(line)
            sys.stdout.write("  " + line)
            if "quorvalen is up" in line:
                seen["up"].set()
            if "stopping the feed" in line:
                seen["stopping"].set()
    reader = threading.Thread(target=read_stderr)
    reader.start()
    failures = []
    if not seen["up"].wait(300):
        failures.append("quorvalen was not up within 300 s")
    else:
        time.sleep(25)
        os.killpg(proc.pid, signal.SIGINT)
        if twice:
            if seen["stopping"].wait(300):
                os.killpg(proc.pid, signal.SIGINT)
            else:
                failures.append("the run did not begin to stop within 300 s of a Ctrl-C")
    try:
        stdout, _ = proc.communicate(timeout=600)
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
        stdout, _ = proc.communicate()
        failures.append("the run did not end within 600 s of a Ctrl-C")
    reader.join()
    print(stdout)
    stderr = "".join(said)
    last = stdout.strip().splitlines()[-1] if stdout.strip() else ""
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
    else:
        if proc.returncode != 0:
            failures.append("scripts/run ended with %d, not 0 (recorded and uploaded)" % proc.returncode)
        if "interrupted:" not in stdout or not last.startswith("result:              interrupted after"):
            failures.append("the summary does not say it was interrupted: %r" % last)
        if not summary.get("interrupted") or not summary.get("cloud", {}).get("batches_accepted"):
            failures.append("interrupted once, nothing was uploaded: %r" % summary.get("cloud"))
        if summary.get("quorvalen_exit") != "0":
            failures.append("quorvalen did not stop cleanly: %r" % summary.get("quorvalen_exit"))
    if failures:
        print("FAILED:\n  " + "\n  ".join(failures))
        return 1
    print("ok: %s" % last)
    return 0


def short_race(src, build):
    """Five seconds hold no lap: the capture is discarded at the close, nothing is uploaded, and the
    run's last line says why and suggests a longer --seconds; its lap count does not claim a lap."""
    out = os.path.join(build, "run-command-short-test")
    result = run_command(src, build, out, "5", [])
    print(result.stdout)
    failures = []
    try:
        with open(os.path.join(out, "summary.json")) as f:
            summary = json.load(f)
    except Exception as e:  # noqa: BLE001 - any failure to read is the finding
        print("no summary: %s" % e)
        return 1
    if result.returncode != 3:
        failures.append("scripts/run ended with %d, not 3 (nothing uploaded)" % result.returncode)
    if summary.get("laps_completed") != 0:
        failures.append("completed laps: %r" % summary.get("laps_completed"))
    if "discarded_no_completed_laps" not in (summary.get("sessions_discarded") or {}):
        failures.append("no session discarded for want of a completed lap: %r" % summary.get("sessions_discarded"))
    last = result.stdout.strip().splitlines()[-1] if result.stdout.strip() else ""
    if "no lap was completed" not in last or "--seconds" not in last:
        failures.append("the last line does not say why: %r" % last)
    if " 0 laps completed" not in result.stdout:
        failures.append("the recorded line counts a lap that was not completed")
    if failures:
        print("FAILED:\n  " + "\n  ".join(failures))
        print(json.dumps(summary, indent=2))
        return 1
    print("ok: %s" % last)
    return 0


def main():
    if sys.argv[1] == "--short":
        return short_race(sys.argv[2], sys.argv[3])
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
