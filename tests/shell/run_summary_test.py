#!/usr/bin/env python3
"""scripts/run's summary (scripts/run_summary.py) on the folders of runs that ended in different
ways: what it advises when no lap was completed (a longer --seconds than the run had; after a
Ctrl-C, letting the race run its time); when no session was recorded at all, what the run saw
and what to change; after a second Ctrl-C that came once everything was uploaded, the whole
summary, saying that nothing is left to upload; after a second Ctrl-C that came before the
screenshot, that the screen was not looked at; what interrupted the run (a SIGTERM, a SIGHUP),
a program that hung, ended early or could not be started, named as it is, one the run's own
signal ended not blamed, what the uploads left after a stop in order, and files it cannot read
said in its own words.

    run_summary_test.py SOURCE_DIR
"""
import gzip
import json
import os
import re
import sqlite3
import subprocess
import sys
import tempfile

from run_command_test import reported


def queue_db(out, rows):
    """The run's queue database with the tables and columns the summary reads, holding `rows`
    (SQL); its path and the app-data folder."""
    appdata = os.path.join(out, "appdata")
    spool = os.path.join(appdata, "Quorvalen", "spool")
    os.makedirs(spool)
    db = os.path.join(spool, "uploader_queue.sqlite")
    con = sqlite3.connect(db)
    con.executescript("""
        CREATE TABLE local_sessions (local_session_id TEXT, status TEXT, sync_status TEXT,
                                     upload_batch_count INTEGER, manifest_json TEXT);
        CREATE TABLE local_laps (local_session_id TEXT, lap_number INTEGER, status TEXT, valid INTEGER);
        CREATE TABLE local_lap_samples (local_session_id TEXT, lap_number INTEGER);
        CREATE TABLE local_upload_batches (batch_id TEXT, local_session_id TEXT, sequence INTEGER,
                                           batch_kind TEXT, status TEXT, payload_path TEXT);
        CREATE TABLE local_sync_queue (batch_id TEXT, status TEXT);
    """ + rows)
    con.commit()
    con.close()
    return db, appdata


def recorded_run(out):
    """A run's folder as quorvalen and the loopback cloud leave it after a race of two laps, both
    uploaded: the queue database, the laps batch's file and the cloud's status."""
    db, appdata = queue_db(out, """
        INSERT INTO local_sessions VALUES ('s1', 'closed', 'synced', 2, '{"close_reason": "sim_disconnected"}');
        INSERT INTO local_laps VALUES ('s1', 1, 'closed', 0), ('s1', 2, 'closed', 1), ('s1', 3, 'closed', 0);
        INSERT INTO local_lap_samples VALUES ('s1', 1), ('s1', 2), ('s1', 3);
    """)
    laps_file = os.path.join(os.path.dirname(db), "s1-batch-1.json.gz")
    with gzip.open(laps_file, "wt") as f:
        json.dump({"laps": [{"lap_number": 1, "valid": False}, {"lap_number": 2, "valid": True}]}, f)
    con = sqlite3.connect(db)
    con.execute("INSERT INTO local_upload_batches VALUES ('b1', 's1', 1, 'laps', 'synced', ?)", (laps_file,))
    con.execute("INSERT INTO local_upload_batches VALUES ('b2', 's1', 2, 'samples', 'synced', '')")
    con.commit()
    con.close()
    with open(os.path.join(out, "cloud.json"), "w") as f:
        json.dump({"batches_accepted": 2, "session_starts": 1, "sessions_finished": 1}, f)
    return db, appdata


def summarize(src, out, db, appdata, seconds, cut_after, extra):
    args = [sys.executable, os.path.join(src, "scripts", "run_summary.py"), "--db", db, "--out", out,
            "--appdata", appdata, "--screenshot", os.path.join(out, "overlays.png"), "--seconds", seconds,
            "--time-scale", "4", "--lap-time", "45", "--race-seconds", cut_after, "--raced", cut_after,
            "--feed-exit", "0", "--quorvalen-exit", "0", "--cloud-exit", "0", "--screenshot-exit", "0"] + extra
    # The summary never waits for anything: the deadline only keeps a hang from stalling the test,
    # and is far past what a machine at load 100 takes to start Python and read a small database.
    return subprocess.run(args, capture_output=True, text=True, timeout=600)


# (what, --seconds, seconds raced, options, exit code, the result line matches, it does not):
# races in which no lap was completed (laps of 11 s here; a lap counts once a second one has
# begun, and the first is joined under way).
NO_LAP = [
    ("a 5 s race", "5", "5", [], 3, r"no lap was completed in 5 s.*a longer --seconds, e\.g\. 60\b", None),
    ("a 60 s race", "60", "60", [], 3, r"no lap was completed in 60 s.*a longer --seconds, e\.g\. (\d{3,})",
     r"e\.g\. 60\b"),
    ("a 60 s race, Ctrl-C at 17 s", "60", "17", ["--interrupted"], 3,
     r"^interrupted after 17 s of the 60 s race; nothing to upload: no lap was completed in the 17 s before "
     r"the Ctrl-C.*let the race run its 60 s", r"--seconds, e\.g\."),
    ("a 5 s race, Ctrl-C at 3 s", "5", "3", ["--interrupted"], 3,
     r"no lap was completed in the 3 s before the Ctrl-C.*a longer --seconds, e\.g\. 60, and let it run", None),
    ("a 60 s race, SIGTERM at 17 s", "60", "17", ["--interrupted", "--interrupted-by", "SIGTERM"], 3,
     r"^interrupted after 17 s of the 60 s race; nothing to upload: no lap was completed in the 17 s before "
     r"the SIGTERM.*let the race run its 60 s: the SIGTERM ended it", r"Ctrl-C"),
]


def verdict_faults(what, r, code, says, not_says):
    """What is wrong with a summary's exit code and result line, as a list (empty when nothing)."""
    last = r.stdout.strip().splitlines()[-1] if r.stdout.strip() else ""
    verdict = last.replace("result:", "", 1).strip()
    if r.returncode != code or not re.search(says, verdict) or (not_says and re.search(not_says, verdict)):
        return ["%s: exit %d, said %r %s" % (what, r.returncode, last, r.stderr[-500:])]
    return []


def no_lap(src, failures):
    """A capture without a completed lap, discarded when it closed: what a race too short leaves."""
    for what, seconds, raced, extra, code, says, not_says in NO_LAP:
        with tempfile.TemporaryDirectory() as out:
            db, appdata = queue_db(out, """
                INSERT INTO local_sessions VALUES ('s1', 'closed', 'not_started', 0,
                                                   '{"close_reason": "discarded_no_completed_laps"}');
                INSERT INTO local_laps VALUES ('s1', 1, 'closed', 0);
                INSERT INTO local_lap_samples VALUES ('s1', 1), ('s1', 1);
            """)
            r = summarize(src, out, db, appdata, seconds, raced, extra)
            failures += verdict_faults(what, r, code, says, not_says)


# (what, feed options after --, whether quorvalen read the race, seconds raced, options, the
# result line matches): runs in which no session was recorded at all, a 60 s race with laps of
# 11 s. Told apart from a capture without a lap (no "lap was completed", no longer --seconds),
# with what the run saw and what to change. quorvalen read the race when its runtime event log
# says it found the simulator.
NO_SESSION = [
    ("the feed's --spectate", ["--spectate", "--cars", "4"], True, "60", [],
     r"^nothing to upload: no session was recorded: quorvalen read the race, but no car of the player's drove in "
     r"it \(the feed's --spectate: the player only watches\); drop --spectate"),
    ("the feed's --memory-name", ["--memory-name", "/qvtest"], False, "60", [],
     r"^nothing to upload: no session was recorded: quorvalen never read the race: the feed published it where "
     r"quorvalen does not read \(--memory-name /qvtest after --\); drop --memory-name$"),
    ("a Ctrl-C at 0 s", [], False, "0", ["--interrupted"],
     r"^interrupted after 0 s of the 60 s race; nothing to upload: no session was recorded: the Ctrl-C came 0 s "
     r"into the race, before quorvalen read it; let the race run its 60 s$"),
    ("a Ctrl-C before the race began", [], False, "0",
     ["--interrupted", "--feed-exit", "", "--quorvalen-exit", ""],
     r"^interrupted after 0 s of the 60 s race; nothing to upload: no session was recorded: the Ctrl-C came "
     r"before the race began, so neither the feed nor quorvalen was started; run again and let the race run"),
    ("a race quorvalen did not read", [], False, "60", [],
     r"^nothing to upload: no session was recorded: quorvalen did not read the race in 60 s \(see quorvalen\.log"),
]


def no_session(src, failures):
    for i, (what, feed_options, read, raced, extra, says) in enumerate(NO_SESSION):
        with tempfile.TemporaryDirectory() as out:
            # Half of them with an empty queue database, half without one (quorvalen stopped before
            # it made it): neither holds a session.
            if i % 2:
                db, appdata = os.path.join(out, "none.sqlite"), os.path.join(out, "appdata")
            else:
                db, appdata = queue_db(out, "")
            logs = os.path.join(appdata, "Ombrelio", "client_nvx_iracing", "logs")
            os.makedirs(logs, exist_ok=True)
            with open(os.path.join(logs, "iracing-runtime-2026-12-17.ndjson"), "w") as f:
                f.write(json.dumps({"event": "capture.gate.changed", "gate_state": "idle"}) + "\n")
                if read:
                    f.write(json.dumps({"event": "iracing.sdk.connected", "sim": "iracing"}) + "\n")
            r = summarize(src, out, db, appdata, "60", raced,
                          extra + ["--feed-option=%s" % o for o in feed_options])
            failures += verdict_faults(what, r, 3, says, r"lap was completed|--seconds, e\.g\.")
            if not re.search(r"^recorded: +0 sessions, 0 laps completed", r.stdout, re.M):
                failures.append("%s: the recorded line: %r" % (what, r.stdout))


def twice_after_upload(src, failures):
    """A second Ctrl-C once every batch was accepted: the summary of what was recorded and
    uploaded, and nothing left to upload."""
    with tempfile.TemporaryDirectory() as out:
        db, appdata = recorded_run(out)
        r = summarize(src, out, db, appdata, "300", "40", ["--interrupted", "--left", "0 0 0 0"])
        said = r.stdout
        expected = [r"^recorded: +1 sessions, 2 laps completed \(1 valid, 3 begun\)",
                    r"^uploaded: +2 batches accepted .* holding 1 valid laps",
                    r"^left to upload: +0 batches", r"^result: +interrupted twice: .*nothing left to upload"]
        missing = [e for e in expected if not re.search(e, said, re.M)]
        if missing or "next starts" in said:
            failures.append("a second Ctrl-C after every upload: %s not said in %r %s" % (
                missing, said, r.stderr[-500:]))
        try:
            with open(os.path.join(out, "summary.json")) as f:
                summary = json.load(f)
        except (OSError, ValueError) as e:
            summary = {"error": str(e)}
        if summary.get("interrupted") != 2 or summary.get("batches_pending") != 0 or summary.get("laps_valid") != 1:
            failures.append("a second Ctrl-C after every upload: summary.json %r" % summary)


# (what, options, exit code, lines the output holds, a pattern it does not hold): a run whose
# programs did not all end well, or that was interrupted by what is not a Ctrl-C, or whose wait
# for the uploads ran out: each said as it was.
SAID_AS_IT_WAS = [
    ("quorvalen hung at the stop", ["--quorvalen-exit", "hung"], 1,
     [r"^result: +a program failed: quorvalen hung at the stop \(killed\) "], r"the quorvalen"),
    ("quorvalen ended early", ["--quorvalen-exit", "0", "--ended-early", "quorvalen"], 1,
     [r"^result: +a program failed: quorvalen ended before the race time was over \(exit 0\) "], r"the quorvalen"),
    ("the screenshot hung", ["--screenshot-exit", "hung"], 1,
     [r"^result: +a program failed: the screenshot did not end in its time \(killed\) "], r"at the stop"),
    ("a SIGHUP", ["--interrupted", "--interrupted-by", "SIGHUP"], 0,
     [r"^interrupted: +SIGHUP after 40 s of the 300 s race; everything was stopped in order$"], r"Ctrl-C"),
    ("a SIGTERM, then a Ctrl-C", ["--interrupted", "--interrupted-by", "SIGTERM", "--again-by", "Ctrl-C",
                                  "--left", "0 0 0 0", "--screenshot-exit", ""], 130,
     [r"^interrupted: +SIGTERM after 40 s of the 300 s race, then Ctrl-C: everything was ended at once$",
      r"^overlays on screen: +not looked at \(second Ctrl-C\)$"], None),
    ("uploads left after the stop", ["--waiting", "2 1 0 0"], 0,
     [r"^left to upload: +2 batches \(of 1 sessions\) in .*when it next starts on this data folder$"], None),
    ("nothing left after the stop", ["--waiting", "0 0 0 0"], 0, [r"^result: +recorded and uploaded$"],
     r"left to upload"),
    # A program the run could not start (its file gone as another build relinked it): a failure,
    # named; a screen not looked at is not one with no overlay on it.
    ("the screenshot could not be started", ["--screenshot-exit", "", "--not-started=the screenshot",
                                             "--waiting", "2 1 0 0"], 1,
     [r"^result: +a program failed: the screenshot could not be started \(see the messages above",
      r"^overlays on screen: +not looked at \(the screenshot could not be started\)$",
      r"^left to upload: +2 batches \(of 1 sessions\)"], r"before the race began"),
    # quorvalen could not be started: the feed, stopped by the run as it started, is not blamed.
    ("quorvalen could not be started", ["--feed-exit", "143", "--quorvalen-exit", "", "--screenshot-exit", "",
                                        "--not-started=quorvalen", "--ended-by-run=feed"], 1,
     [r"^result: +a program failed: quorvalen could not be started \(see the messages above",
      r"^overlays on screen: +not looked at \(quorvalen could not be started\)$",
      r"^exit codes: +feed 143 \(the run's SIGTERM\), quorvalen not started"], r"feed exited|Ctrl-C"),
    # A step that failed as it started, said as the run says it.
    ("the layout step failed", ["--feed-exit", "", "--quorvalen-exit", "", "--screenshot-exit", "",
                                "--start-failed=the layout step failed (exit 1)"], 1,
     [r"^result: +a program failed: the layout step failed \(exit 1\) \(see the messages above",
      r"^screenshot: +not taken \(the layout step failed \(exit 1\)\)$"], None),
    # Everything ended at once while the run stopped the feed and quorvalen: its SIGKILL, and a
    # SIGTERM that ended one before its own stop was set, are no failure of theirs; one that did
    # fail, the cloud here, is named even so.
    ("ended at once by the run", ["--interrupted", "--again-by", "Ctrl-\\", "--left", "0 0 0 0",
                                  "--feed-exit", "137", "--quorvalen-exit", "143", "--screenshot-exit", "",
                                  "--ended-by-run=feed", "--ended-by-run=quorvalen"], 130,
     [r"^exit codes: +feed 137 \(the run's SIGKILL\), quorvalen 143 \(the run's SIGTERM\), cloud 0, ",
      r"^result: +interrupted twice: everything was ended at once, with nothing left to upload; recorded and "
      r"uploaded$"], r"failed"),
    ("ended at once, the cloud failed", ["--interrupted", "--again-by", "Ctrl-C", "--left", "1 1 0 0",
                                         "--feed-exit", "137", "--cloud-exit", "139", "--screenshot-exit", "",
                                         "--ended-by-run=feed"], 130,
     [r"^result: +interrupted twice: everything was ended at once; quorvalen uploads what is left .*; a program "
      r"failed: the cloud exited 139 \(see"], r"the feed exited"),
]


def said_as_it_was(src, failures):
    for what, extra, code, says, not_says in SAID_AS_IT_WAS:
        with tempfile.TemporaryDirectory() as out:
            db, appdata = recorded_run(out)
            r = summarize(src, out, db, appdata, "300", "40", extra)
            found = [e for e in says if not re.search(e, r.stdout, re.M)]
            # After a second signal the exit code is the run's to set; the summary's own is 1 or 0.
            wrong_code = code != 130 and r.returncode != code
            if found or wrong_code or (not_says and re.search(not_says, r.stdout)):
                failures.append("%s: exit %d, %s not said in %r %s" % (what, r.returncode, found, r.stdout,
                                                                       r.stderr[-500:]))


# (what, the file spoiled and how, options, lines the output holds): files the summary cannot
# read, said in its own words, never as an error's raw text.
UNREADABLE = [
    ("the cloud stopped as it started", "cloud.json", None, ["--cloud-exit", "143", "--ended-by-run=cloud"],
     [r"^uploaded: +nothing: the loopback cloud was stopped as it started$"]),
    ("the cloud's status gone", "cloud.json", None, [],
     [r"^uploaded: +not known: .*/cloud\.json could not be read \(No such file or directory\)$"]),
    ("the cloud's status damaged", "cloud.json", b'{"batches_accepted": 2,', [],
     [r"^uploaded: +not known: .*/cloud\.json could not be read \(not the JSON it should be\)$"]),
    ("the queue database damaged", "appdata/Quorvalen/spool/uploader_queue.sqlite", b"not a database " * 100, [],
     [r"^recorded: +not known: .*/uploader_queue\.sqlite could not be read \(not a queue database SQLite can "
      r"read: file is not a database\)$", r"^batches built: +not known"]),
]


def unreadable(src, failures):
    for what, name, content, extra, says in UNREADABLE:
        with tempfile.TemporaryDirectory() as out:
            db, appdata = recorded_run(out)
            path = os.path.join(out, name)
            os.unlink(path)
            if content is not None:
                with open(path, "wb") as f:
                    f.write(content)
            r = summarize(src, out, db, appdata, "300", "40", extra)
            found = [e for e in says if not re.search(e, r.stdout, re.M)]
            if found or re.search(r"Traceback|\[Errno \d+\]|^\w+_error: ", r.stdout + r.stderr, re.M):
                failures.append("%s: %s not said, or an error's raw text, in %r %s" % (
                    what, found, r.stdout, r.stderr[-500:]))


def twice_before_screenshot(src, failures):
    """A second Ctrl-C before the screenshot was taken (or while it was): the screen was not
    looked at, which is not "no overlay on it"."""
    with tempfile.TemporaryDirectory() as out:
        db, appdata = recorded_run(out)
        r = summarize(src, out, db, appdata, "60", "30",
                      ["--interrupted", "--left", "0 0 0 0", "--screenshot-exit", ""])
        expected = [r"^overlays on screen: +not looked at \(second Ctrl-C\)$",
                    r"^screenshot: +not taken \(second Ctrl-C\)$"]
        missing = [e for e in expected if not re.search(e, r.stdout, re.M)]
        if missing:
            failures.append("a second Ctrl-C before the screenshot: %s not said in %r %s" % (
                missing, r.stdout, r.stderr[-500:]))


def main():
    src = sys.argv[1]
    failures = []
    no_lap(src, failures)
    no_session(src, failures)
    twice_after_upload(src, failures)
    twice_before_screenshot(src, failures)
    said_as_it_was(src, failures)
    unreadable(src, failures)
    return reported(failures, "every summary said what its run did")


if __name__ == "__main__":
    sys.exit(main())
