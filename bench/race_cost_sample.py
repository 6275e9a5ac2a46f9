#!/usr/bin/env python3
"""Samples and reports for bench/race_cost.sh.

Sampling (one run): every few seconds, the CPU ticks (user, system) and context switches of
every thread of quorvalen, the CPU of the X server and the feed, the leader's laps (from the
feed's log) and the load average, one JSON object a line on stdout, until quorvalen ends or the
race time is over.

Report (--report DIR): the table of all runs in DIR, per layout, the base and the new revision
side by side.
"""
import argparse
import glob
import json
import os
import re
import sys
import time

SAMPLE_SECONDS = 5.0
FIRST_MINUTE = (10.0, 70.0)  # seconds after quorvalen started
SETTLED = 10.0  # the whole race is counted from here: windows up, first frames drawn

# The ten kinds scripts/run shows in its typical layout, by the names the threads carry.
TYPICAL = ["qvo-Standings", "qvo-Relative", "qvo-Fuel", "qvo-LapTimer", "qvo-Inputs", "qvo-DeltaBar",
           "qvo-Radar", "qvo-Flag", "qvo-SessTimer", "qvo-InfoBar"]


def ticks(path):
    with open(path) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]), int(fields[12])  # utime, stime


def switches(path):
    vol = invol = 0
    with open(path) as f:
        for line in f:
            if line.startswith("voluntary_ctxt_switches"):
                vol = int(line.split()[1])
            elif line.startswith("nonvoluntary_ctxt_switches"):
                invol = int(line.split()[1])
    return vol, invol


def leader_laps(feed_log):
    laps = None
    try:
        with open(feed_log) as f:
            for line in f:
                m = re.search(r"leader (\d+) laps", line)
                if m:
                    laps = int(m.group(1))
    except OSError:
        pass
    return laps


def sample(app, feed, xvfb, feed_log, t0):
    s = {"t": round(time.monotonic() - t0, 3), "load": os.getloadavg(), "lap": leader_laps(feed_log)}
    s["app"] = ticks("/proc/%s/stat" % app)
    threads = {}
    for tid in os.listdir("/proc/%s/task" % app):
        base = "/proc/%s/task/%s" % (app, tid)
        try:
            with open(base + "/comm") as f:
                name = f.read().strip()
            threads[tid] = [name, *ticks(base + "/stat"), *switches(base + "/status")]
        except OSError:
            pass
    s["threads"] = threads
    for key, pid in (("x", xvfb), ("feed", feed)):
        if pid and pid != "0":
            try:
                s[key] = ticks("/proc/%s/stat" % pid)
            except OSError:
                pass
    return s


def run_sampler(a):
    t0 = time.monotonic()
    print(json.dumps({"meta": {"side": a.side, "layout": a.layout, "round": a.round, "hz": os.sysconf("SC_CLK_TCK"),
                               "seconds": a.seconds, "cpus": sorted(os.sched_getaffinity(0))}}), flush=True)
    next_t = t0
    # Until just before the race time is over, when scripts/run stops the feed.
    while time.monotonic() - t0 <= a.seconds - 2:
        try:
            print(json.dumps(sample(a.app, a.feed, a.xvfb, a.feed_log, t0)), flush=True)
        except (OSError, IndexError, ValueError):
            break  # quorvalen ended
        next_t += SAMPLE_SECONDS
        time.sleep(max(0.0, next_t - time.monotonic()))


# ---- the report ----

def load_run(path):
    meta, samples = None, []
    with open(path) as f:
        for line in f:
            try:
                o = json.loads(line)
            except ValueError:
                continue
            if "meta" in o:
                meta = o["meta"]
            else:
                samples.append(o)
    return meta, samples


def at(samples, t):
    """The first sample at or after t (the last one when none)."""
    for s in samples:
        if s["t"] >= t:
            return s
    return samples[-1] if samples else None


def group(name, shown):
    if name.startswith("qv-capture-eng"):
        return "capture engine"
    if name == "qvo-tick":
        return "overlay tick"
    if name in shown:
        return name[4:]
    if name.startswith("qvo-"):
        return "overlays not shown"
    if name == "quorvalen":
        return "main thread"
    return "other threads"


def window(meta, a, b, shown):
    """CPU shares (% of one core) and switches a second between samples a and b."""
    hz, wall = meta["hz"], b["t"] - a["t"]
    if wall <= 0:
        return None
    pct = lambda t: 100.0 * t / hz / wall
    out = {"wall": wall, "quorvalen": pct(sum(b["app"]) - sum(a["app"])),
           "quorvalen_user": pct(b["app"][0] - a["app"][0]), "quorvalen_system": pct(b["app"][1] - a["app"][1]),
           "groups": {}, "wakeups": {}, "load": (a["load"][0] + b["load"][0]) / 2}
    for key in ("x", "feed"):
        if key in a and key in b:
            out[key] = pct(sum(b[key]) - sum(a[key]))
    for tid, after in b["threads"].items():
        before = a["threads"].get(tid, [after[0], 0, 0, 0, 0])
        g = group(after[0], shown)
        out["groups"][g] = out["groups"].get(g, 0.0) + pct(after[1] + after[2] - before[1] - before[2])
        out["wakeups"][g] = out["wakeups"].get(g, 0.0) + (after[3] - before[3]) / wall
    return out


def analyse(meta, samples):
    seconds = meta["seconds"]
    samples = [s for s in samples if s["t"] <= seconds]
    if len(samples) < 3:
        return None
    names = {t[0] for s in samples for t in s["threads"].values()}
    shown = set(TYPICAL) if meta["layout"] == "typical" else {n for n in names if n.startswith("qvo-")} - {
        "qvo-tick", "qvo-supervisor"}
    late_from = SETTLED + (samples[-1]["t"] - SETTLED) * 2.0 / 3.0
    r = {"first": window(meta, at(samples, FIRST_MINUTE[0]), at(samples, FIRST_MINUTE[1]), shown),
         "late": window(meta, at(samples, late_from), samples[-1], shown),
         "whole": window(meta, at(samples, SETTLED), samples[-1], shown),
         "late_from": late_from, "end": samples[-1]["t"], "laps": samples[-1].get("lap"),
         "load": [s["load"][0] for s in samples]}
    # The cost lap by lap of the leader (a lap that starts before SETTLED counts from there).
    per_lap = []
    lap_starts = {}
    for s in samples:
        if s.get("lap") is not None and s["t"] >= SETTLED:
            lap_starts.setdefault(s["lap"], s)
    keys = sorted(lap_starts)
    for k, k2 in zip(keys, keys[1:]):
        w = window(meta, lap_starts[k], lap_starts[k2], shown)
        if w:
            per_lap.append((k, w["quorvalen"]))
    r["per_lap"] = per_lap
    return r


def per_wakeup(w, group):
    """The group's CPU time per voluntary wake-up, in microseconds."""
    wakeups = w["wakeups"].get(group)
    if not wakeups:
        return None
    return w["groups"].get(group, 0.0) / 100.0 * 1e6 / wakeups


def shown_wakeups(w):
    """The mean voluntary wake-ups a second of the threads of the kinds shown."""
    rates = [v for g, v in w["wakeups"].items() if g not in NOT_KINDS]
    return sum(rates) / len(rates) if rates else None


NOT_KINDS = {"capture engine", "overlay tick", "overlays not shown", "main thread", "other threads"}


def mean(values):
    values = [v for v in values if v is not None]
    return sum(values) / len(values) if values else None


def fmt(v, digits=1):
    return "-" if v is None else ("%.*f" % (digits, v))


def cell(values, digits=1):
    values = [v for v in values if v is not None]
    if not values:
        return "-"
    return " / ".join(fmt(v, digits) for v in values)


def ratio(new, base):
    if new is None or base is None or base <= 0:
        return "-"
    return "%.2f" % (new / base)


def report(a):
    runs = {}
    for path in sorted(glob.glob(os.path.join(a.report, "*-*-*", "samples.jsonl"))):
        meta, samples = load_run(path)
        if not meta:
            continue
        r = analyse(meta, samples)
        if r:
            runs.setdefault(meta["layout"], {}).setdefault(meta["side"], []).append(r)
    print("quorvalen's CPU over a race, %% of one core (X server apart); %d laps of %d s, 40 cars, real time; "
          "cpus %s" % (a.laps, a.lap_time, a.cpus))
    print("base: %s   new: %s   (values: one per round; ratio: new / base of the means)" % (a.base, a.new))
    for layout in ("typical", "all"):
        sides = runs.get(layout)
        if not sides:
            continue
        b, n = sides.get("base", []), sides.get("new", [])
        print()
        print("== %s layout (%s)" % (layout, "10 kinds, 1920x1080" if layout == "typical" else "28 kinds, 2560x1440"))
        print("%-46s | %-17s | %-17s | %s" % ("figure", "base", "new", "ratio"))
        print("-" * 46 + "-|-" + "-" * 17 + "-|-" + "-" * 17 + "-|------")

        def row(label, get, digits=1):
            bv = [get(r) for r in b]
            nv = [get(r) for r in n]
            print("%-46s | %-17s | %-17s | %s" % (label, cell(bv, digits), cell(nv, digits), ratio(mean(nv), mean(bv))))

        row("first minute (10-70 s)", lambda r: r["first"]["quorvalen"])
        row("late part (last third)", lambda r: r["late"]["quorvalen"])
        row("whole race (from 10 s)", lambda r: r["whole"]["quorvalen"])
        row("  whole race: user", lambda r: r["whole"]["quorvalen_user"])
        row("  whole race: system", lambda r: r["whole"]["quorvalen_system"])
        row("late / first minute", lambda r: r["late"]["quorvalen"] / r["first"]["quorvalen"]
            if r["first"]["quorvalen"] > 0 else None, 2)
        groups = sorted({g for r in b + n for g in r["late"]["groups"]},
                        key=lambda g: -mean([r["late"]["groups"].get(g, 0.0) for r in b + n]))
        for g in groups:
            row("  late, %s" % g, lambda r, g=g: r["late"]["groups"].get(g, 0.0), 2)
        row("  late, capture engine: wake-ups a second", lambda r: r["late"]["wakeups"].get("capture engine"), 0)
        row("  late, capture engine: CPU per wake-up, us", lambda r: per_wakeup(r["late"], "capture engine"), 0)
        row("  late, overlay tick: wake-ups a second", lambda r: r["late"]["wakeups"].get("overlay tick"), 0)
        row("  late, each kind shown: wake-ups a second", lambda r: shown_wakeups(r["late"]), 0)
        row("late, X server", lambda r: r["late"].get("x"))
        row("late, feed", lambda r: r["late"].get("feed"))
        row("load average (1 min) over the run", lambda r: mean(r["load"]), 1)
        print("per lap of the leader (quorvalen %, first round of each):")
        for side, rs in (("base", b), ("new", n)):
            if rs:
                print("  %-4s %s" % (side, " ".join("%d:%s" % (k, fmt(v)) for k, v in rs[0]["per_lap"])))


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--report")
    p.add_argument("--base", default="")
    p.add_argument("--new", default="")
    p.add_argument("--laps", type=int, default=0)
    p.add_argument("--lap-time", type=int, default=0)
    p.add_argument("--cpus", default="")
    p.add_argument("--app")
    p.add_argument("--feed", default="")
    p.add_argument("--xvfb", default="")
    p.add_argument("--feed-log", default="")
    p.add_argument("--seconds", type=float, default=600)
    p.add_argument("--side", default="")
    p.add_argument("--layout", default="")
    p.add_argument("--round", type=int, default=1)
    a = p.parse_args()
    if a.report:
        report(a)
    else:
        run_sampler(a)


if __name__ == "__main__":
    sys.exit(main())
