#!/usr/bin/env python3
"""scripts/run's data folder for quorvalen: the upload settings (the loopback cloud at URL) and a
layout of the overlays, the typical ones or every kind, fitted into a screen of WIDTH x HEIGHT.
On standard output, what the layout holds (JSON): the kinds placed, those left out for want of
room, the least useful first (with the smallest window each was tried at), and the size the set
was shrunk to ("scale", 1 when it was not).

    run_layout.py DATA_DIR URL typical|all WIDTH HEIGHT
"""
import json
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
from ui_client import KINDS  # noqa: E402 - the kinds' names, in kind order

# The kinds' base sizes, in kind order.
BASE = [(320, 560), (500, 300), (535, 500), (360, 120), (280, 170), (260, 130), (200, 300),
        (240, 420), (180, 200), (500, 64), (200, 240), (260, 260), (800, 56), (320, 64),
        (800, 150), (800, 420), (410, 140), (450, 50), (300, 140), (170, 220), (460, 110),
        (260, 220), (600, 540), (420, 360), (360, 90), (400, 500), (230, 130), (340, 180)]

# The typical kinds as they are arranged on a 1920 x 1080 screen: kind: (x, y, width, height).
TYPICAL = {
    12: (400, 960, 800, 110),   # InfoBar
    1: (30, 90, 500, 300),      # Relative
    0: (30, 410, 320, 560),     # Fuel
    2: (560, 90, 535, 500),     # Standings
    3: (560, 620, 360, 120),    # DeltaBar
    4: (560, 760, 280, 170),    # InputTelemetry
    6: (950, 620, 200, 300),    # Radar
    10: (1130, 90, 200, 240),   # Flag
    11: (1360, 90, 260, 260),   # LapTimer
    5: (1360, 380, 260, 130),   # SessionTimer
}

# The kinds from the most useful in this run to the least: when a screen has no room for them
# all, the least useful are left out first. Last come the kinds that show little here: those
# drawn from documents the user interface pushes (track geometry, ideal inputs, heart rate,
# chat), which a run does not, and the garage cover, which draws nothing outside the garage.
USEFUL = ["Relative", "Standings", "Fuel", "DeltaBar", "LapTimer", "SessionTimer", "Radar", "InputTelemetry",
          "Flag", "InfoBar", "SectorDelta", "Battle", "Tachometer", "FasterCarsBehind", "BlindSpot",
          "SlowCarAhead", "Weather", "Wind", "FlatTrackMap", "Rejoin", "PitlaneHelper", "TelemetryInspector",
          "TrackMap", "CornerName", "CornerCoach", "HeartRate", "TwitchChat", "GarageCover"]

# A shrunk window gets the overlays' own font scale with it, so that its text shrinks as its
# content does (the card's margins and title strip keep their size). The font scale goes no
# lower than 0.5, where every kind still draws its value whole (tools/overlay_render KIND --size
# WxH --font-scale S --check-fit, with the kind's default data, in both languages); below 0.65
# InputTelemetry's pedal bars run under its steering wheel. Below its smallest scale a kind is
# left out.
SMALLEST_SCALE = 0.5
SMALLEST = {"InputTelemetry": 0.65}
# The steps the set shrinks in, from its own size to the smallest.
STEPS = [0.95 ** n for n in range(14)] + [SMALLEST_SCALE]
GAP = 8  # between two windows, and between a window and the screen's top or left edge


def kind_scale(kind, scale):
    return max(scale, SMALLEST.get(KINDS[kind], SMALLEST_SCALE))


MARGIN = 16  # the card's margin around a window's content; it does not scale
STRIP = 30   # the title strip's room above the content; nor does it


def window(size, kind, scale):
    """The window of a kind at a scale, for a size of (width, height, whether the title strip's
    room is added to the height): (width, height, font scale). The content scales with the
    text; the card's margins and the title strip keep their size."""
    s = kind_scale(kind, scale)
    fixed_h = 2 * MARGIN + STRIP
    content_h = size[1] - 2 * MARGIN if size[2] else size[1] - fixed_h
    return int((size[0] - 2 * MARGIN) * s) + 2 * MARGIN, int(content_h * s) + fixed_h, s


def room(cells, w, h, screen_w, screen_h):
    """The spot for a cell of w x h (a window with the gap at its left and top) among the cells
    placed: the topmost, then leftmost, where it lies on the screen over none of them; None
    when there is none. A spot that exists can be pushed up and left until its top and left
    edges meet the screen's or another cell's, so those edges are the only ones to try."""
    xs = sorted({0} | {x + cw for x, y, cw, ch in cells})
    ys = sorted({0} | {y + ch for x, y, cw, ch in cells})
    for y in ys:
        if y + h > screen_h:
            break
        for x in xs:
            if x + w > screen_w:
                break
            if all(x >= cx + cw or cx >= x + w or y >= cy + ch or cy >= y + h for cx, cy, cw, ch in cells):
                return x, y
    return None


# The orders a set is placed in, each a sort key of a window (width, height): the tallest first,
# the widest first, the largest first. Whichever finds room for the whole set is taken.
ORDERS = [lambda w, h: (-h, -w), lambda w, h: (-w, -h), lambda w, h: (-w * h, -h)]


def pack(sizes, kinds, scale, screen_w, screen_h, placed=None, order=ORDERS[0]):
    """Places `kinds` in `order` at `scale` among the windows already `placed` ({kind: (x, y,
    width, height, font scale)}, kept); each where room() finds it. Returns the windows placed,
    those before included."""
    placed = dict(placed or {})
    cells = [(x - GAP, y - GAP, w + GAP, h + GAP) for x, y, w, h, s in placed.values()]
    for kind in sorted(kinds, key=lambda k: (order(*window(sizes[k], k, scale)[:2]), k)):
        w, h, s = window(sizes[kind], kind, scale)
        spot = room(cells, w + GAP, h + GAP, screen_w, screen_h)
        if spot is not None:
            placed[kind] = (spot[0] + GAP, spot[1] + GAP, w, h, s)
            cells.append((spot[0], spot[1], w + GAP, h + GAP))
    return placed


def pack_all(sizes, kinds, scale, screen_w, screen_h):
    """The windows of every kind of `kinds` at `scale`, in the first order that has room for
    them all; None when none has."""
    for order in ORDERS:
        placed = pack(sizes, kinds, scale, screen_w, screen_h, order=order)
        if len(placed) == len(kinds):
            return placed
    return None


def fit(sizes, screen_w, screen_h):
    """sizes: kind: (width, height, strip), with strip the title strip's room added to the height.
    The set keeps its size where it fits the screen; else it shrinks in steps (STEPS) to the
    largest at which every kind has room. When not every kind has room even at the smallest,
    the set stays at the smallest and the least useful are left out, one by one, until the rest
    have; then each kind left out, the most useful first, is placed where room is left. Returns
    ({kind: (x, y, width, height, font scale)}, scale, {kind left out: its smallest window})."""
    for scale in STEPS:
        placed = pack_all(sizes, list(sizes), scale, screen_w, screen_h)
        if placed is not None:
            return placed, scale, {}
    useful = sorted(sizes, key=lambda k: USEFUL.index(KINDS[k]))
    kept = list(useful)
    placed = None
    while kept and placed is None:
        kept.pop()
        placed = pack_all(sizes, kept, SMALLEST_SCALE, screen_w, screen_h)
    placed = placed or {}
    for kind in [k for k in useful if k not in kept]:
        placed = pack(sizes, [kind], SMALLEST_SCALE, screen_w, screen_h, placed)
    left_out = {kind: window(sizes[kind], kind, SMALLEST_SCALE)[:2] for kind in useful if kind not in placed}
    return placed, SMALLEST_SCALE, left_out


def typical(screen_w, screen_h):
    # Their own arrangement where it fits the screen; else fitted as every kind is.
    if all(x + w <= screen_w and y + h <= screen_h for x, y, w, h in TYPICAL.values()):
        return {kind: (x, y, w, h, 1.0) for kind, (x, y, w, h) in TYPICAL.items()}, 1.0, {}
    return fit({kind: (w, h, False) for kind, (x, y, w, h) in TYPICAL.items()}, screen_w, screen_h)


def every_kind(screen_w, screen_h):
    # Each kind at its base size with room for its title strip above.
    return fit({kind: (w, h, True) for kind, (w, h) in enumerate(BASE)}, screen_w, screen_h)


def main():
    data, url, which = sys.argv[1], sys.argv[2], sys.argv[3]
    screen_w, screen_h = int(sys.argv[4]), int(sys.argv[5])
    with open(os.path.join(data, "config", "config.json"), "w") as f:
        json.dump({"server_url": url, "token": "run-upload-token", "api_enabled": True}, f, indent=2)
    with open(os.path.join(data, "config", "capture.json"), "w") as f:
        json.dump({}, f)
    kinds = sorted(TYPICAL) if which == "typical" else list(range(len(BASE)))
    shown, scale, left_out = (every_kind if which == "all" else typical)(screen_w, screen_h)
    overlays = []
    for kind in range(len(BASE)):
        if kind in shown:
            x, y, w, h, s = shown[kind]
            overlays.append({"enabled": True, "x": x, "y": y, "width": w, "height": h, "show_header": True,
                             "font_scale": round(s, 3)})
        else:
            overlays.append({"enabled": False})
    with open(os.path.join(data, "profiles", "default.json"), "w") as f:
        json.dump({"overlays": overlays, "version": 1}, f, indent=2)
    json.dump({"overlays": which, "screen": "%dx%d" % (screen_w, screen_h), "kinds": len(kinds),
               "placed": [KINDS[k] for k in kinds if k in shown],
               # The least useful first, as the run says them.
               "left_out": sorted((KINDS[k] for k in kinds if k not in shown), key=lambda name: -USEFUL.index(name)),
               "left_out_smallest": {KINDS[k]: list(size) for k, size in left_out.items()},
               "scale": round(scale, 2)}, sys.stdout)
    print()


if __name__ == "__main__":
    main()
