#!/usr/bin/env python3
"""Missing fonts are said once: a program of the drawing layer (overlay_render, which registers
the fonts as quorvalen does) started with a QV_FONT_DIR that does not hold the Barlow fonts
draws with a fallback and says, once on standard error and once in the crash log, which faces
are missing, where it looked and the command that fetches them. With the fonts there it says
nothing.

    font_missing_test.py OVERLAY_RENDER FONT_DIR
"""
import os
import subprocess
import sys
import tempfile

SAID = "font missing: Barlow Regular, SemiBold, Bold (looked in %s, named by QV_FONT_DIR"


def render(tool, font_dir, tmp, name):
    app = os.path.join(tmp, name)
    env = dict(os.environ, QV_FONT_DIR=font_dir, LOCALAPPDATA=app)
    r = subprocess.run([tool, "Fuel", "--out", os.path.join(tmp, name + ".png")], env=env,
                       capture_output=True, text=True, timeout=300)
    try:
        with open(os.path.join(app, "Quorvalen", "logs", "crash.log")) as f:
            log = f.read()
    except OSError:
        log = ""
    return r, log


def main():
    tool, fonts = sys.argv[1], sys.argv[2]
    failures = []
    if subprocess.run(["fc-list", "Barlow"], capture_output=True, text=True).stdout.strip():
        print("skipped: Barlow is installed on this machine, so it is never missing")
        return 0
    with tempfile.TemporaryDirectory() as tmp:
        for font_dir in (os.path.join(tmp, "no-such-folder"), tmp):
            r, log = render(tool, font_dir, tmp, "missing-%d" % len(font_dir))
            said = SAID % font_dir
            fetch = "scripts/fetch-fonts %s " % font_dir
            if r.returncode != 0:
                failures.append("%s: exit %d: %s" % (font_dir, r.returncode, r.stderr))
            if r.stderr.count(said) != 1 or fetch not in r.stderr:
                failures.append("%s: standard error: %r" % (font_dir, r.stderr))
            if log.count(said) != 1 or fetch not in log:
                failures.append("%s: crash log: %r" % (font_dir, log))
        if os.path.isdir(fonts) and any(n.startswith("Barlow") for n in os.listdir(fonts)):
            r, log = render(tool, fonts, tmp, "present")
            if "font missing" in r.stderr or "font missing" in log:
                failures.append("fonts present, still said missing: %r %r" % (r.stderr, log))
    if failures:
        print("FAILED:\n  " + "\n  ".join(failures))
        return 1
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
