#!/usr/bin/env python3
"""Draws the three 32 x 32 item pictures as XPM files (transparent where
nothing is drawn): a blue tick (passed), a red cross (failed) and a magnifying
glass (testing). Run it to regenerate src/resources/*.xpm."""
import math
import os
import sys

SIZE = 32


def seg_dist(px, py, ax, ay, bx, by):
    dx, dy = bx - ax, by - ay
    t = max(0.0, min(1.0, ((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy)))
    cx, cy = ax + t * dx, ay + t * dy
    return math.hypot(px - cx, py - cy), t


def blank():
    return [[None] * SIZE for _ in range(SIZE)]


def stroke(img, colour, a, b, r0, r1=None):
    """A brush stroke from a to b whose half-width goes from r0 to r1."""
    r1 = r0 if r1 is None else r1
    for y in range(SIZE):
        for x in range(SIZE):
            d, t = seg_dist(x, y, *a, *b)
            if d <= r0 + (r1 - r0) * t:
                img[y][x] = colour


def edge(img, colour, ink, offsets, rows=range(SIZE)):
    """Paints `colour` on empty pixels that have ink at one of the offsets."""
    marks = []
    for y in rows:
        for x in range(SIZE):
            if img[y][x] is not None:
                continue
            for ox, oy in offsets:
                sx, sy = x - ox, y - oy
                if 0 <= sx < SIZE and 0 <= sy < SIZE and img[sy][sx] in ink:
                    marks.append((x, y))
                    break
    for x, y in marks:
        img[y][x] = colour


def tick():
    img = blank()
    blue = "#0000FF"
    stroke(img, blue, (5.5, 15.5), (11.5, 22.5), 1.6)
    stroke(img, blue, (11.5, 22.5), (26, 7.5), 1.8)
    edge(img, "#949494", {blue}, [(0, 1)], rows=range(8, 26))
    return img


def cross():
    img = blank()
    red = "#FF0000"
    stroke(img, red, (23, 6.5), (15, 15), 1.2, 2.2)
    stroke(img, red, (15, 15), (8.5, 25.5), 2.2, 1.3)
    stroke(img, red, (8.5, 10.5), (15, 15), 1.3, 2.0)
    stroke(img, red, (15, 15), (22, 20.5), 2.0, 1.4)
    edge(img, "#949494", {red}, [(1, 1)])
    return img


def glass():
    img = blank()
    black, white = "#000000", "#FFFFFF"
    cx, cy, outer = 12.3, 10.7, 9.3
    icx, icy, inner = 11.7, 11.3, 6.6
    for y in range(SIZE):
        for x in range(SIZE):
            if math.hypot(x - cx, y - cy) <= outer:
                img[y][x] = white if math.hypot(x - icx, y - icy) <= inner else black
    stroke(img, black, (18.5, 17.5), (27.5, 26.5), 2.0)
    for deg in range(195, 260, 3):  # highlight arc in the upper left of the glass
        a = math.radians(deg)
        x, y = round(icx + 4.0 * math.cos(a)), round(icy + 4.0 * math.sin(a))
        img[y][x] = black
    edge(img, "#838383", {black}, [(1, 0)])
    return img


def write_xpm(path, name, img):
    colours = sorted({c for row in img for c in row if c is not None})
    keys = {None: " "}
    for i, c in enumerate(colours):
        keys[c] = ".+@#$%&*"[i]
    lines = [f'"{SIZE} {SIZE} {len(keys)} 1",', '"  c None",']
    lines += [f'"{keys[c]} c {c}",' for c in colours]
    rows = ['"' + "".join(keys[c] for c in row) + '"' for row in img]
    body = ",\n".join(rows)
    with open(path, "w") as f:
        f.write(f"/* XPM */\nstatic const char *{name}[] = {{\n" + "\n".join(lines) + "\n" + body + "};\n")


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "src", "resources")
    write_xpm(os.path.join(out, "passed.xpm"), "passed", tick())
    write_xpm(os.path.join(out, "failed.xpm"), "failed", cross())
    write_xpm(os.path.join(out, "testing.xpm"), "testing", glass())


if __name__ == "__main__":
    main()
