#!/usr/bin/env python3
"""The run command end to end: scripts/run with a short simulated race on a private X server,
then what it reports is checked: laps recorded, batches uploaded to the fake cloud, overlays on
the screenshot that are not empty.

    run_command_test.py SOURCE_DIR BUILD_DIR
"""
import json
import os
import subprocess
import sys


def main():
    src, build = sys.argv[1], sys.argv[2]
    out = os.path.join(build, "run-command-test")
    env = dict(os.environ)
    # Always a private X server, whatever display the machine has.
    env.pop("DISPLAY", None)
    env.pop("XAUTHORITY", None)
    env["LSAN_OPTIONS"] = "suppressions=%s:print_suppressions=0" % os.path.join(src, "tests", "lsan.supp")
    cmd = [os.path.join(src, "scripts", "run"), "--no-build", "--build-dir", build,
           "--out", out, "--seconds", os.environ.get("QV_RUN_TEST_SECONDS", "40"),
           "--cars", "8", "--seed", "7", "--time-scale", "4", "--", "--lap-time", "45"] + sys.argv[3:]
    # The simulator's memory names and its process are machine-wide: where the machine allows
    # it, the run gets a /dev/shm and a process table of its own, so that it neither sees nor
    # disturbs another simulator feed (the feed refuses to start beside another one).
    private = ["unshare", "--mount", "--propagation", "private", "--pid", "--fork", "--mount-proc",
               "sh", "-c",
               'mount -t tmpfs -o mode=1777 tmpfs /dev/shm && exec "$@"', "sh"]
    probe = subprocess.run(private + ["true"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    if probe.returncode == 0:
        cmd = private + cmd
    print("running:", " ".join(cmd), flush=True)
    result = subprocess.run(cmd, env=env, timeout=900)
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
    overlays = summary.get("overlays", [])
    painted = [o for o in overlays if o.get("non_background_fraction", 0) > 0.05 and o.get("colours", 0) > 2]
    if len(overlays) < 5:
        failures.append("only %d overlay windows on screen" % len(overlays))
    if len(painted) < len(overlays) or not painted:
        empty = [o.get("title") for o in overlays if o not in painted]
        failures.append("overlays with nothing painted: %s" % empty)

    if failures:
        print("FAILED:\n  " + "\n  ".join(failures))
        print(json.dumps(summary, indent=2))
        for name in ("quorvalen.log", "feed.log"):
            path = os.path.join(out, name)
            if os.path.exists(path):
                print("---- %s (end)" % name)
                print(open(path, errors="replace").read()[-4000:])
        return 1
    print("ok: %d laps, %d batches uploaded, %d overlays painted" % (
        summary["laps"], summary["cloud"]["batches_accepted"], len(painted)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
