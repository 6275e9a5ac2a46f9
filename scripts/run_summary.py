#!/usr/bin/env python3
"""scripts/run's summary: what the run recorded and uploaded (read from quorvalen's queue
database, the loopback cloud's status and the batches' own files), the overlays on the screen,
what quorvalen cost, the programs' exit codes and the verdict, printed and written to
OUT/summary.json. Exit code: 0 recorded and uploaded, 1 a program failed, 3 nothing (valid)
uploaded; after a second Ctrl-C (--left given) the summary also says what is left to upload and
the exit code is the run's to set.

    run_summary.py --db DB --out DIR --appdata DIR --screenshot FILE --seconds N --time-scale X
                   --lap-time S --race-seconds N --raced N [--feed-exit C] [--quorvalen-exit C]
                   [--cloud-exit C] [--screenshot-exit C] [--isolated] [--ended-early NAME]
                   [--interrupted [--interrupted-by Ctrl-C|SIGTERM|SIGHUP|Ctrl-\\] [--again-by ...]]
                   [--left "BATCHES SESSIONS UNBUILT RECORDING" [--at-once]] [--waiting "BATCHES ..."]
                   [--not-started=WHAT ...] [--start-failed=WHAT ...] [--ended-by-run=PROGRAM ...]
                   [--feed-option=OPTION ...]

--interrupted-by names what interrupted the run (default Ctrl-C), --again-by what interrupted it
the second time; --at-once says that the one stop ended everything at once (a Ctrl-\\).
--waiting gives what is left to upload after an orderly stop (as --left, read once quorvalen
has stopped): said when anything is. --not-started names a program or step of the race that
could not be started ("the screenshot"), one each, and --start-failed one that failed as it
started, as it is said ("the layout step failed (exit 1)"): a program failed. --ended-by-run
names a program (feed, quorvalen, cloud) that the run's own signal ended: its SIGTERM as it
started, or its SIGKILL when everything was ended at once; not a failure. --feed-option gives the
feed's options after -- in scripts/run's command, one each, so that a run that recorded nothing
can name the one to change.
"""
import argparse
import glob
import gzip
import json
import os
import sqlite3
import sys

p = argparse.ArgumentParser()
for name in ("--db", "--out", "--appdata", "--screenshot", "--seconds", "--time-scale", "--lap-time",
             "--race-seconds", "--raced"):
    p.add_argument(name, required=True)
for name in ("--feed-exit", "--quorvalen-exit", "--cloud-exit", "--screenshot-exit", "--ended-early"):
    p.add_argument(name, default="")
p.add_argument("--left", default=None)
p.add_argument("--waiting", default=None)
p.add_argument("--interrupted-by", default="Ctrl-C")
p.add_argument("--again-by", default=None)
p.add_argument("--feed-option", action="append", default=[])
p.add_argument("--not-started", action="append", default=[])
p.add_argument("--start-failed", action="append", default=[])
p.add_argument("--ended-by-run", action="append", default=[], choices=["feed", "quorvalen", "cloud"])
p.add_argument("--isolated", action="store_true")
p.add_argument("--interrupted", action="store_true")
p.add_argument("--at-once", action="store_true")
a = p.parse_args()
db, out, shot, appdata = a.db, a.out, a.screenshot, a.appdata
feed_code, app_code, cloud_code, shot_code = a.feed_exit, a.quorvalen_exit, a.cloud_exit, a.screenshot_exit
early_end, seconds, time_scale, lap_time = a.ended_early, a.seconds, a.time_scale, a.lap_time
cut_after, raced = a.race_seconds, a.raced
# Ended at once (a second Ctrl-C, or a Ctrl-\): what is left to upload, as "batches sessions
# unbuilt recording" ("" when the queue could not be read).
at_once = a.left is not None
twice = at_once and not a.at_once
left = a.left.split() if at_once else []
# What interrupted the run: "the Ctrl-C", "the SIGTERM", "the outside run's end"; the second
# time, the same or another.
by = a.interrupted_by
the_stop = by if by.startswith("the ") else "the " + by
again_by = a.again_by or by
summary = {"feed_exit": feed_code, "quorvalen_exit": app_code, "cloud_exit": cloud_code,
           "screenshot_exit": shot_code,
           "isolated": a.isolated, "ended_early": early_end or None, "not_started": a.not_started,
           "start_failed": a.start_failed, "ended_by_run": a.ended_by_run,
           "interrupted": 2 if twice else a.interrupted, "race_seconds": int(raced),
           "interrupted_by": ([by, again_by] if twice else [by]) if (at_once or a.interrupted) else [],
           "screenshot": shot if shot_code == "0" and os.path.exists(shot) else None}
# The screenshot: not taken when everything was ended at once before it or while it was taken,
# or when the stop came before the race began; what is on the screen is then not known (and not
# "none").
looked = bool(shot_code)
unseen = "second %s" % again_by if twice else by if at_once else "%s came before the race began" % the_stop
if a.not_started and not at_once:
    unseen = "%s could not be started" % a.not_started[0]
elif a.start_failed and not at_once:
    unseen = a.start_failed[0]


def unread(path, e):
    """Why a file could not be read, in the summary's words."""
    if isinstance(e, OSError):
        why = e.strerror or "cannot be read"
    elif isinstance(e, sqlite3.Error):
        why = "not a queue database SQLite can read: %s" % e
    elif isinstance(e, ValueError):
        why = "not the JSON it should be"
    else:
        why = "not what it should hold"
    return "%s could not be read (%s)" % (path, why)


try:
    con = sqlite3.connect("file:%s?mode=ro" % db, uri=True)
    q = lambda sql: con.execute(sql).fetchone()[0]
    summary["sessions"] = q("SELECT COUNT(*) FROM local_sessions")
    summary["laps"] = q("SELECT COUNT(*) FROM local_laps")
    # Completed: closed when its lap counter moved on, so a later lap of its session follows it
    # (whether it is valid or not); the last lap of a session is the one its close cut off.
    summary["laps_completed"] = q("SELECT COUNT(*) FROM local_laps l WHERE l.status = 'closed' AND EXISTS "
                                  "(SELECT 1 FROM local_laps n WHERE n.local_session_id = l.local_session_id "
                                  "AND n.lap_number > l.lap_number)")
    summary["laps_valid"] = q("SELECT COUNT(*) FROM local_laps WHERE status = 'closed' AND valid = 1")
    # A capture without a completed lap (or with too few samples) is closed as discarded and
    # never uploaded.
    summary["sessions_discarded"] = dict(con.execute(
        "SELECT json_extract(manifest_json, '$.close_reason'), COUNT(*) FROM local_sessions "
        "WHERE json_extract(manifest_json, '$.close_reason') LIKE 'discarded%' GROUP BY 1").fetchall())
    summary["samples"] = q("SELECT COUNT(*) FROM local_lap_samples")
    summary["batches_built"] = q("SELECT COUNT(*) FROM local_upload_batches")
    summary["batches_by_status"] = dict(con.execute(
        "SELECT status, COUNT(*) FROM local_upload_batches GROUP BY status").fetchall())
    # The valid laps the cloud has: those in the laps batches it accepted, read from the
    # batches' own files.
    valid_uploaded = 0
    for (path,) in con.execute("SELECT payload_path FROM local_upload_batches "
                               "WHERE batch_kind = 'laps' AND status = 'synced'"):
        with gzip.open(path, "rt") as f:
            valid_uploaded += sum(1 for lap in json.load(f).get("laps", []) if lap.get("valid") is True)
    summary["valid_laps_uploaded"] = valid_uploaded
except Exception as e:
    if os.path.exists(db):
        summary["database_error"] = unread(db, e)
    else:
        # quorvalen makes its queue database as it starts: without one, nothing was recorded.
        summary.update({"sessions": 0, "laps": 0, "laps_completed": 0, "laps_valid": 0, "samples": 0,
                        "batches_built": 0, "valid_laps_uploaded": 0})
# The cloud writes its status before it says its address: none when the run stopped it before.
cloud_status = os.path.join(out, "cloud.json")
cloud_stopped_as_it_started = "cloud" in a.ended_by_run and not os.path.exists(cloud_status)
try:
    if cloud_code and not cloud_stopped_as_it_started:  # else there is none
        with open(cloud_status) as f:
            summary["cloud"] = json.load(f)
except Exception as e:
    summary["cloud_error"] = unread(cloud_status, e)
try:
    if not looked:
        summary["overlays"] = None
    else:
        with open(os.path.join(out, "overlays.json")) as f:
            summary["overlays"] = json.load(f)
except Exception:
    summary["overlays"] = []
try:
    with open(os.path.join(out, "layout.json")) as f:
        layout = json.load(f)
    summary["overlays_left_out"] = layout["left_out"]
    summary["overlays_scale"] = layout["scale"]
except (OSError, ValueError, KeyError):
    layout = None


# CPU between the two marks, as a share of one core; quorvalen's threads grouped by name.
def cpu_shares():
    try:
        with open(os.path.join(out, "cpu_start.json")) as f:
            a = json.load(f)
        with open(os.path.join(out, "cpu_end.json")) as f:
            b = json.load(f)
    except (OSError, ValueError):
        return None
    seconds = b["time"] - a["time"]
    if seconds <= 0:
        return None
    share = lambda t: round(100.0 * t / b["hz"] / seconds, 2)

    def group(name):
        if name.startswith(("qv-capture", "qv-store", "qv-sync", "qv-car-class")):
            return "capture"
        if name.startswith(("qvo-", "qv-overlay", "qv-ov")):
            return "overlays"
        if name == "quorvalen":
            return "main thread (user-interface socket)"
        return "other threads"
    groups = {}
    for key, t in b["quorvalen"].items():
        g = group(key.split(":", 1)[1])
        groups[g] = groups.get(g, 0) + t - a["quorvalen"].get(key, 0)
    cpu = {"seconds": round(seconds, 1),
           "quorvalen": share(b["quorvalen_total"] - a["quorvalen_total"]),
           "quorvalen_by_threads": {g: share(t) for g, t in sorted(groups.items())}}
    for name in ("x_server", "feed"):
        if name in a and name in b:
            cpu[name] = share(b[name] - a[name])
    return cpu


cpu = cpu_shares()
if cpu:
    summary["cpu_percent_of_one_core"] = cpu
try:
    with open(os.path.join(out, "rss.tsv")) as f:
        rows = [line.split("\t") for line in f.read().split("\n")[1:] if line]
    summary["rss_kib"] = {r[0]: int(r[1]) for r in rows}
except (OSError, ValueError, IndexError):
    pass

cloud = summary.get("cloud", {})
completed = summary.get("laps_completed") or 0
accepted = cloud.get("batches_accepted") or 0
discarded = summary.get("sessions_discarded") or {}
valid_recorded = summary.get("laps_valid") or 0
valid_uploaded = summary.get("valid_laps_uploaded") or 0
# Every program whose failure sets the result, named (one a second Ctrl-C ended before it ran,
# such as the screenshot, has no code).
THE = {"feed": "the feed", "quorvalen": "quorvalen", "cloud": "the cloud", "screenshot": "the screenshot"}
failed = []
for name, code in (("feed", feed_code), ("quorvalen", app_code), ("cloud", cloud_code), ("screenshot", shot_code)):
    if name in a.ended_by_run and name != early_end:
        continue  # the run's own signal ended it
    if name == early_end:
        failed.append("%s ended before the race time was over (exit %s)" % (THE[name], code))
    elif code == "hung" and name == "screenshot":
        failed.append("the screenshot did not end in its time (killed)")
    elif code == "hung":
        failed.append("%s hung at the stop (killed)" % THE[name])
    elif code not in ("0", ""):
        failed.append("%s exited %s" % (THE[name], code))
failed += ["%s could not be started" % what for what in a.not_started] + a.start_failed
programs_ok = not failed
lap_wall = float(lap_time) / float(time_scale)
# What to do for a lap to be completed (and a valid one after the first, joined under way): a
# race of three laps and some, longer than this one was.
enough = max(60, int(3 * lap_wall + 20))
if int(seconds) >= enough:
    enough = min(86400, 2 * int(seconds))
if a.interrupted and int(cut_after) < int(seconds) and int(seconds) >= int(3 * lap_wall + 20):
    longer = "let the race run its %s s: %s ended it after %s s" % (seconds, the_stop, cut_after)
elif a.interrupted:
    longer = "give it a longer --seconds, e.g. %d, and let it run to its end" % enough
else:
    longer = "give it a longer --seconds, e.g. %d" % enough
upload_events = os.path.join(appdata, "Ombrelio", "client_nvx_iracing", "logs")
raced_for = "the %s s before %s" % (cut_after, the_stop) if a.interrupted else "%s s" % seconds


def read_the_race():
    """Whether quorvalen read the feed's race at all: its runtime event log tells when it found a
    simulator publishing."""
    for path in glob.glob(os.path.join(upload_events, "iracing-runtime-*.ndjson")):
        try:
            with open(path, errors="replace") as f:
                for line in f:
                    if '"iracing.sdk.connected"' in line:
                        return True
        except OSError:
            pass
    return False


# The feed's options after -- that have it publish where quorvalen does not read: under other
# names than the simulator's, or a process that is not the simulator's.
ELSEWHERE = ("--memory-name", "--event-name", "--process-name", "--no-rename")


def no_session_verdict():
    """Why no session was recorded, from what the run saw, and what to change."""
    given = a.feed_option
    elsewhere = []
    for i, option in enumerate(given):
        if option in ELSEWHERE:
            elsewhere.append(" ".join(given[i:i + (1 if option == "--no-rename" else 2)]))
    said = "nothing to upload: no session was recorded"
    run_on = "let the race run its %s s" % seconds if int(cut_after) < int(seconds) else "let the race run to its end"
    if not feed_code and not app_code:
        return ("%s: %s came before the race began, so neither the feed nor quorvalen was started; run "
                "again and %s" % (said, the_stop, run_on))
    if read_the_race():
        if "--spectate" in given:
            return ("%s: quorvalen read the race, but no car of the player's drove in it (the feed's --spectate: "
                    "the player only watches); drop --spectate from the options after --" % said)
        if a.interrupted:
            return ("%s in %s: quorvalen read the race, but no car of the player's drove in it yet; %s" % (
                said, raced_for, run_on))
        return ("%s in %s: quorvalen read the race, but no car of the player's drove in it (see the runtime "
                "events in %s)" % (said, raced_for, upload_events))
    if elsewhere:
        return ("%s: quorvalen never read the race: the feed published it where quorvalen does not read (%s "
                "after --); drop %s" % (said, ", ".join(elsewhere), " and ".join(o.split()[0] for o in elsewhere)))
    if a.interrupted:
        return ("%s: %s came %s s into the race, before quorvalen read it; %s" % (said, the_stop, cut_after, run_on))
    return ("%s: quorvalen did not read the race in %s (see quorvalen.log and feed.log in %s; a longer "
            "--seconds gives a slow start more time)" % (said, raced_for, out))


if not programs_ok:
    verdict = "a program failed: %s (see the messages above and the logs in %s)" % ("; ".join(failed), out)
elif summary.get("sessions") == 0:
    verdict = no_session_verdict()
elif not completed:
    verdict = ("nothing to upload: no lap was completed in %s, so the capture was discarded (a lap takes "
               "about %.0f s here; %s)" % (raced_for, lap_wall, longer))
elif not accepted:
    verdict = ("recorded, but nothing uploaded: the loopback cloud accepted no batch (see the upload "
               "events in %s and quorvalen.log)" % upload_events)
elif not valid_recorded:
    verdict = ("recorded, but no valid lap uploaded: %d laps completed, none of them valid (the first is "
               "joined under way; a lap takes about %.0f s here; %s)" % (completed, lap_wall, longer))
elif not valid_uploaded:
    verdict = ("recorded, but no valid lap uploaded: the %d valid laps are in no batch the loopback cloud "
               "accepted (see the upload events in %s and quorvalen.log)" % (valid_recorded, upload_events))
else:
    verdict = "recorded and uploaded"

number = lambda v: int(v) if v.isdigit() else None
# After an orderly stop: what the uploads left, when anything (the wait for them ran out).
waiting = (a.waiting or "").split()
if not at_once and len(waiting) == 4:
    summary.update({"batches_pending": number(waiting[0]), "sessions_pending": number(waiting[1]),
                    "sessions_unbuilt": number(waiting[2]), "sessions_recording": number(waiting[3])})
if at_once:
    batches, sessions, unbuilt, recording = (left + ["?"] * 4)[:4]
    summary.update({"batches_pending": number(batches), "sessions_pending": number(sessions),
                    "sessions_unbuilt": number(unbuilt), "sessions_recording": number(recording)})
    how = "interrupted twice" if twice else "interrupted (%s)" % by
    if len(left) == 4 and left == ["0"] * 4:
        verdict = ("%s: everything was ended at once, with nothing left to upload; %s" % (how, verdict))
    else:
        verdict = ("%s: everything was ended at once; quorvalen uploads what is left when it next starts on "
                   "this data folder (LOCALAPPDATA=%s) and reaches the cloud its config.json names" % (how, appdata))
        if not programs_ok:
            verdict += "; a program failed: %s (see the messages above and the logs in %s)" % ("; ".join(failed), out)
elif a.interrupted:
    verdict = "interrupted after %s s of the %s s race; %s" % (cut_after, seconds, verdict)
summary["verdict"] = verdict
with open(os.path.join(out, "summary.json"), "w") as f:
    json.dump(summary, f, indent=2)

if at_once:
    print("interrupted:         %s after %s s of the %s s race%s: everything was ended at once" % (
        by, cut_after, seconds, "" if not twice else ", and again" if again_by == by else ", then " + again_by))
elif a.interrupted:
    print("interrupted:         %s after %s s of the %s s race; everything was stopped in order" % (
        by, cut_after, seconds))
print("race:                %s s of the feed running (--seconds counts from quorvalen's start to the "
      "screenshot)" % raced)
if "database_error" in summary:
    print("recorded:            not known: %s" % summary["database_error"])
else:
    print("recorded:            %s sessions, %s laps completed (%s valid, %s begun), %s samples" % (
        summary.get("sessions", "?"), summary.get("laps_completed", "?"), summary.get("laps_valid", "?"),
        summary.get("laps", "?"), summary.get("samples", "?")))
if discarded:
    print("discarded at close:  %s" % ", ".join(
        "%d (%s)" % (n, {"discarded_no_completed_laps": "no completed lap",
                         "discarded_min_samples": "too few samples"}.get(why, why))
        for why, n in sorted(discarded.items())))
by_status = summary.get("batches_by_status") or {}
if "database_error" in summary:
    print("batches built:       not known (the queue database could not be read)")
else:
    print("batches built:       %s%s" % (summary.get("batches_built", "?"),
          " (" + ", ".join("%s %s" % (n, s) for s, n in sorted(by_status.items())) + ")" if by_status else ""))
if not cloud_code:
    print("uploaded:            nothing: the loopback cloud was not started")
elif cloud_stopped_as_it_started:
    print("uploaded:            nothing: the loopback cloud was stopped as it started")
elif "cloud_error" in summary:
    print("uploaded:            not known: %s" % summary["cloud_error"])
else:
    print("uploaded:            %s batches accepted by the loopback cloud (%s sessions started, %s finished), "
          "holding %s valid laps" % (
        cloud.get("batches_accepted", "?"), cloud.get("session_starts", "?"), cloud.get("sessions_finished", "?"),
        summary.get("valid_laps_uploaded", "?")))
if not at_once and len(waiting) == 4 and waiting != ["0"] * 4:
    batches, sessions, unbuilt, recording = waiting
    print("left to upload:      %s batches (of %s sessions) in %s, which quorvalen uploads when it next starts on "
          "this data folder" % (batches, sessions, db))
if at_once or (len(waiting) == 4 and waiting != ["0"] * 4):
    if at_once:
        print("left to upload:      %s batches (of %s sessions) in %s" % (batches, sessions, db))
    if unbuilt not in ("0", "?"):
        print("left to build:       %s closed sessions without their batches yet (the next start builds and "
              "uploads them)" % unbuilt)
    if recording not in ("0", "?"):
        print("left open:           %s sessions still recording (the next start closes them unfinalized; they "
              "are not uploaded)" % recording)
if not looked:
    print("overlays on screen:  not looked at (%s)" % unseen)
else:
    print("overlays on screen:  %d (%s)" % (len(summary["overlays"]),
          ", ".join(o.get("title", "?") for o in summary["overlays"])))
if layout and layout["left_out"]:
    print("overlays left out:   %d of the %d, no room on the %s screen even at their smallest (about half "
          "their size, as small as their text goes): %s" % (
        len(layout["left_out"]), layout["kinds"], layout["screen"], ", ".join(layout["left_out"])))
print("screenshot:          %s" % (summary["screenshot"] or ("none" if looked else "not taken (%s)" % unseen)))
if cpu:
    print("cpu, %% of one core: quorvalen %.1f (%s); X server %s; feed %s; over the %.0f s from 10 s after "
          "quorvalen was up to the screenshot" % (
        cpu["quorvalen"], ", ".join("%s %.1f" % kv for kv in cpu["quorvalen_by_threads"].items()),
        cpu.get("x_server", "not measured (not a process of this machine)"), cpu.get("feed", "?"),
        cpu["seconds"]))
rss = summary.get("rss_kib") or {}
if rss:
    first_key, last_key = min(rss, key=int), max(rss, key=int)
    later = "" if first_key == last_key else ", %.1f MiB %d s later" % (
        rss[last_key] / 1024.0, int(last_key) - int(first_key))
    print("resident memory:     %.1f MiB once quorvalen was up%s (rss.tsv)" % (rss[first_key] / 1024.0, later))


def exit_said(name, code, none):
    """A program's exit code as said: with the run's own signal named when that ended it."""
    if not code:
        return none
    if name in a.ended_by_run:
        return "%s (the run's %s)" % (code, {"143": "SIGTERM", "137": "SIGKILL"}.get(code, "signal"))
    return code


print("exit codes:          feed %s, quorvalen %s, cloud %s, screenshot %s" % (
    exit_said("feed", feed_code, "not started"), exit_said("quorvalen", app_code, "not started"),
    exit_said("cloud", cloud_code, "not started"), shot_code or "not taken"))
print("everything else:     %s" % out)
print("result:              %s" % verdict)
sys.exit(0 if verdict.endswith("recorded and uploaded") else (1 if not programs_ok else 3))
