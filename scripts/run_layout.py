#!/usr/bin/env python3
"""scripts/run's data folder for quorvalen: the upload settings (the loopback cloud at URL) and a
layout of the overlays, the typical ones or every kind, fitted into a screen of WIDTH x HEIGHT.
On standard output, what the layout holds (JSON): the kinds placed, those left out for want of
room, and the size they were shrunk to ("scale", 1 when they were not).

    run_layout.py DATA_DIR URL typical|all WIDTH HEIGHT
"""
import json
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
from ui_client import KINDS  # noqa: E402 - the kinds' names, in kind order

data, url, which = sys.argv[1], sys.argv[2], sys.argv[3]
screen_w, screen_h = int(sys.argv[4]), int(sys.argv[5])
with open(os.path.join(data, "config", "config.json"), "w") as f:
    json.dump({"server_url": url, "token": "run-upload-token", "api_enabled": True}, f, indent=2)
with open(os.path.join(data, "config", "capture.json"), "w") as f:
    json.dump({}, f)
# The kinds' base sizes, in kind order.
base = [(320, 560), (500, 300), (535, 500), (360, 120), (280, 170), (260, 130), (200, 300),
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
SMALLEST_SCALE = 0.3


def pack(sizes):
    """sizes: kind: (width, height, strip), the strip (a title's) being added to the height
    unscaled. Tallest first, each window is put where the skyline of those already placed is
    lowest (leftmost on a tie); the whole set shrinks in steps only when it does not fit the
    screen, down to SMALLEST_SCALE, where whatever still finds no room is left out. Returns
    ({kind: (x, y, width, height)}, scale)."""
    gap, scale = 8, 1.0
    while True:
        placed, sky = {}, [(0, screen_w, 0)]  # sky: segments (left, right, top of what is placed)
        for kind in sorted(sizes, key=lambda k: (-sizes[k][1], k)):
            width, height, strip = sizes[kind]
            w, h = int(width * scale) + gap, int(height * scale) + strip + gap
            spots = []
            for x in sorted({s[0] for s in sky} | {s[1] - w for s in sky}):
                if 0 <= x and x + w <= screen_w:
                    top = max(t for a, b, t in sky if a < x + w and b > x)
                    if top + h <= screen_h:
                        spots.append((top, x))
            if not spots:
                continue
            top, x = min(spots)
            placed[kind] = (x + gap, top + gap, w - gap, h - gap)
            sky = sorted([(a, b, t) for a, b, t in sky if b <= x or a >= x + w]
                         + [(a, x, t) for a, b, t in sky if a < x < b]
                         + [(x + w, b, t) for a, b, t in sky if a < x + w < b]
                         + [(x, x + w, top + h)])
        if len(placed) == len(sizes) or scale * 0.95 < SMALLEST_SCALE:
            return placed, scale
        scale *= 0.95


def typical():
    # Their own arrangement where it fits the screen; else packed as every kind is.
    if all(x + w <= screen_w and y + h <= screen_h for x, y, w, h in TYPICAL.values()):
        return dict(TYPICAL), 1.0
    return pack({kind: (w, h, 0) for kind, (x, y, w, h) in TYPICAL.items()})


def every_kind():
    # Each kind at its base size with 30 px more for its title strip.
    return pack({kind: (w, h, 30) for kind, (w, h) in enumerate(base)})


kinds = sorted(TYPICAL) if which == "typical" else list(range(len(base)))
shown, scale = every_kind() if which == "all" else typical()
overlays = []
for kind in range(len(base)):
    if kind in shown:
        x, y, w, h = shown[kind]
        overlays.append({"enabled": True, "x": x, "y": y, "width": w, "height": h, "show_header": True})
    else:
        overlays.append({"enabled": False})
with open(os.path.join(data, "profiles", "default.json"), "w") as f:
    json.dump({"overlays": overlays, "version": 1}, f, indent=2)
json.dump({"overlays": which, "screen": "%dx%d" % (screen_w, screen_h), "kinds": len(kinds),
           "placed": [KINDS[k] for k in kinds if k in shown],
           "left_out": [KINDS[k] for k in kinds if k not in shown], "scale": round(scale, 2)}, sys.stdout)
print()
