#!/usr/bin/env python3
"""scripts/run before it runs anything: every option without its value is a usage error (exit 2)
that names the option, and missing Barlow fonts are fetched (scripts/fetch-fonts) or the run
stops with the command to run. The fonts cases use a stand-in npm and an empty build folder
(--no-build), so they end at the missing programs without starting anything.

    run_options_test.py SOURCE_DIR
"""
import os
import stat
import subprocess
import sys
import tempfile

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
            elif not fetched or "fetching them" not in said or "missing " + build not in said:
                failures.append("fonts fetchable: fetched %s, exit %d, said %r" % (fetched, r.returncode, said))


def main():
    src = sys.argv[1]
    failures = []
    missing_values(src, failures)
    fonts(src, failures)
    if failures:
        print("FAILED:\n  " + "\n  ".join(failures))
        return 1
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
