#!/usr/bin/env python3
"""Counts the rows of the main window's program list in the window's picture:
the rule icons down the list's first column, each a band of its colour.
Usage: import -window ID rgb:- | rows.py WIDTH HEIGHT
Prints the number of rows whose icon shows the rule Trust, Ask and Block."""
import sys

width, height = int(sys.argv[1]), int(sys.argv[2])
data = sys.stdin.buffer.read()
if len(data) < width * height * 3:
    sys.exit("short picture")

# The list lies at 120, 720 twips (8, 48 px at 96 dpi), 6375 x 2655 twips;
# its icons sit in the first 30 pixels of the first column.
LEFT, TOP, BOTTOM = 8, 48, 48 + 177
ICONS = {
    "trust": lambda r, g, b: g > 120 and r < 90 and b < 90,
    "ask": lambda r, g, b: r > 200 and 150 < g < 210 and b < 60,
    "block": lambda r, g, b: r > 180 and g < 60 and b < 60,
}
counts = {}
for name, looks in ICONS.items():
    bands, inside, run = 0, False, 0
    for y in range(TOP, min(BOTTOM, height)):
        hit = False
        for x in range(LEFT, LEFT + 30):
            i = (y * width + x) * 3
            if looks(data[i], data[i + 1], data[i + 2]):
                hit = True
                break
        if hit:
            run += 1
        if inside and not hit:
            bands += run >= 6
            run = 0
        inside = hit
    bands += inside and run >= 6
    counts[name] = bands
print(counts["trust"], counts["ask"], counts["block"])
