#!/usr/bin/env python3
"""scripts/run's data folder for quorvalen: the upload settings (the loopback cloud at URL) and a
layout of the overlays, the typical ones or every kind, for a screen of WIDTH x HEIGHT.

    run_layout.py DATA_DIR URL typical|all WIDTH HEIGHT
"""
import json, sys, os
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

def typical():
    # kind: (x, y, width, height) on a 1920 x 1080 screen
    return {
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

def every_kind():
    # Each kind at its base size with 30 px more for its title strip, tallest first, each put
    # where the skyline of those already placed is lowest (leftmost on a tie); the whole set
    # shrinks in steps only when it does not fit the screen.
    gap, scale = 8, 1.0
    while True:
        placed, sky = {}, [(0, screen_w, 0)]  # sky: segments (left, right, top of what is placed)
        for kind in sorted(range(len(base)), key=lambda k: -base[k][1]):
            w, h = int(base[kind][0] * scale) + gap, int(base[kind][1] * scale) + 30 + gap
            spots = []
            for x in sorted({s[0] for s in sky} | {s[1] - w for s in sky}):
                if 0 <= x and x + w <= screen_w:
                    top = max(t for a, b, t in sky if a < x + w and b > x)
                    if top + h <= screen_h:
                        spots.append((top, x))
            if not spots:
                break
            top, x = min(spots)
            placed[kind] = (x + gap, top + gap, w - gap, h - gap)
            sky = sorted([(a, b, t) for a, b, t in sky if b <= x or a >= x + w]
                         + [(a, x, t) for a, b, t in sky if a < x < b]
                         + [(x + w, b, t) for a, b, t in sky if a < x + w < b]
                         + [(x, x + w, top + h)])
        if len(placed) == len(base) or scale < 0.3:
            return placed
        scale *= 0.95

shown = every_kind() if which == "all" else typical()
overlays = []
for kind in range(len(base)):
    if kind in shown:
        x, y, w, h = shown[kind]
        overlays.append({"enabled": True, "x": x, "y": y, "width": w, "height": h, "show_header": True})
    else:
        overlays.append({"enabled": False})
with open(os.path.join(data, "profiles", "default.json"), "w") as f:
    json.dump({"overlays": overlays, "version": 1}, f, indent=2)
