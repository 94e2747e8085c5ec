#!/usr/bin/python3
"""Writes the golden images of the markup renderer's tests.

An independent rasteriser of the shapes (arrow, box, ellipse, line, redaction and the discs of
steps) written from the drawing rules with numpy: every shape is stamped pixel by pixel, with
no clipping shortcuts. Writes goldens/source.png (the screenshot), goldens/cases.json (the
markup of each case) and goldens/<case>.png (the expected flattened image). Steps' numbers are
not drawn here: their cases carry "text": true and only the disc is checked against this
script (see steps.png, reviewed by eye).
"""

import json
import math
import struct
import sys
import zlib
from fractions import Fraction
from pathlib import Path

import numpy as np

HERE = Path(__file__).resolve().parent / "goldens"
W, H = 48, 36


def f32(v):
    return float(np.float32(v))


def fma(a, b, c):
    return float(Fraction(a) * Fraction(b) + Fraction(c))


def px_round(v):
    if math.isnan(v):
        return 0
    if math.isinf(v):
        return (1 << 63) - 1 if v > 0 else -(1 << 63)
    r = math.floor(abs(v) + 0.5)
    # floor(|v| + 0.5) is off when |v| + 0.5 rounds up in binary: fix with exact arithmetic.
    if Fraction(r) - Fraction(abs(v)) > Fraction(1, 2):
        r -= 1
    r = r if v >= 0 else -r
    return max(-(1 << 63), min((1 << 63) - 1, r))


def parse_colour(text):
    rest = text.lstrip("#").encode()
    if len(rest) < 6:
        return (255, 59, 48, 255)
    out = []
    for i in range(3):
        pair = rest[2 * i:2 * i + 2]
        try:
            s = pair.decode("ascii")
        except UnicodeDecodeError:
            return (255, 59, 48, 255)
        if s[0] == "+":
            s = s[1:]
        if not s or any(c not in "0123456789abcdefABCDEF" for c in s):
            return (255, 59, 48, 255)
        out.append(int(s, 16))
    return (*out, 255)


def put(img, x, y, colour):
    if 0 <= x < img.shape[1] and 0 <= y < img.shape[0]:
        img[y, x] = colour


def stroke_px(width, short):
    s = px_round(f32(width) * short)
    return 1 if s < 1 else s


def brush(img, cx, cy, stroke, colour):
    half = stroke // 2
    for oy in range(-half, half + 1):
        for ox in range(-half, half + 1):
            put(img, cx + ox, cy + oy, colour)


def thick_line(img, x0, y0, x1, y1, colour, stroke):
    dx, ady = abs(x1 - x0), abs(y1 - y0)
    sx = 1 if x1 > x0 else -1
    sy = 1 if y1 > y0 else -1
    err = dx - ady
    x, y = x0, y0
    while True:
        brush(img, x, y, stroke, colour)
        if x == x1 and y == y1:
            return
        e2 = 2 * err
        if e2 >= -ady:
            err -= ady
            x += sx
        if e2 <= dx:
            err += dx
            y += sy


def clamp01(p):
    return [min(max(f32(v), 0.0), 1.0) for v in p]


def edges(a, b):
    return min(a[0], b[0]), min(a[1], b[1]), max(a[0], b[0]), max(a[1], b[1])


def draw(img, shape, short):
    kind = shape["kind"]
    if kind == "redact":
        a, b = clamp01(shape["rect"][0]), clamp01(shape["rect"][1])
        l, t, r, bo = edges(a, b)
        x0, y0, x1, y1 = px_round(l * W), px_round(t * H), px_round(r * W), px_round(bo * H)
        for y in range(y0, y1 + 1):
            for x in range(x0, x1 + 1):
                put(img, x, y, (16, 16, 18, 255))
        return
    colour = parse_colour(shape["colour"])
    if kind == "line":
        a, b = clamp01(shape["from"]), clamp01(shape["to"])
        thick_line(img, px_round(a[0] * W), px_round(a[1] * H), px_round(b[0] * W),
                   px_round(b[1] * H), colour, stroke_px(shape["width"], short))
    elif kind == "arrow":
        a, b = clamp01(shape["from"]), clamp01(shape["to"])
        x0, y0, x1, y1 = a[0] * W, a[1] * H, b[0] * W, b[1] * H
        w = f32(shape["width"]) * short
        s = stroke_px(shape["width"], short)
        tip = (px_round(x1), px_round(y1))
        thick_line(img, px_round(x0), px_round(y0), tip[0], tip[1], colour, s)
        length = math.hypot(x1 - x0, y1 - y0)
        if length < 1.0:
            return
        h = max(4 * w, 0.12 * length)
        theta = math.atan2(y1 - y0, x1 - x0) + math.pi
        for ang in (theta + 0.52, theta - 0.52):
            bx = px_round(fma(h, math.cos(ang), x1))
            by = px_round(fma(h, math.sin(ang), y1))
            thick_line(img, tip[0], tip[1], bx, by, colour, s)
    elif kind == "box":
        a, b = clamp01(shape["rect"][0]), clamp01(shape["rect"][1])
        l, t, r, bo = edges(a, b)
        x0, y0, x1, y1 = px_round(l * W), px_round(t * H), px_round(r * W), px_round(bo * H)
        s = stroke_px(shape["width"], short)
        for y in range(y0, y1 + 1):
            for x in range(x0, x1 + 1):
                if abs(x - x0) < s or abs(x - x1) < s or abs(y - y0) < s or abs(y - y1) < s:
                    put(img, x, y, colour)
    elif kind == "ellipse":
        a, b = clamp01(shape["rect"][0]), clamp01(shape["rect"][1])
        l, t, r, bo = edges(a, b)
        lx, ty, rx_, by_ = l * W, t * H, r * W, bo * H
        rx, ry = (rx_ - lx) * 0.5, (by_ - ty) * 0.5
        cx, cy = (lx + rx_) * 0.5, (ty + by_) * 0.5
        s = stroke_px(shape["width"], short)
        n = int(max(8 * max(abs(rx), abs(ry)), 64))
        for i in range(n):
            t_ = (i / n) * (2 * math.pi)
            brush(img, px_round(fma(rx, math.cos(t_), cx)), px_round(fma(ry, math.sin(t_), cy)),
                  s, colour)
    elif kind == "step":
        at = clamp01(shape["at"])
        r = max(f32(shape["size"]) * short, 10.0)
        cx, cy = at[0] * W, at[1] * H
        icx, icy, ir = px_round(cx), px_round(cy), px_round(r)
        for dy in range(-ir, ir + 1):
            for dx in range(-ir, ir + 1):
                if dx * dx + dy * dy <= r * r:
                    put(img, icx + dx, icy + dy, colour)


def write_png(path, img):
    h, w, _ = img.shape
    raw = b"".join(b"\x00" + img[y].tobytes() for y in range(h))

    def chunk(tag, data):
        return struct.pack(">I", len(data)) + tag + data + struct.pack(
            ">I", zlib.crc32(tag + data) & 0xFFFFFFFF)

    png = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 6, 0, 0, 0))
    png += chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b"")
    path.write_bytes(png)


def source():
    img = np.zeros((H, W, 4), dtype=np.uint8)
    for y in range(H):
        for x in range(W):
            img[y, x] = (x * 5 % 256, y * 7 % 256, (x * y) % 256, 255 if (x + y) % 5 else 128)
    return img


CASES = {
    "line": [
        {"kind": "line", "from": [0.1, 0.1], "to": [0.9, 0.6], "colour": "#00ff00", "width": 0},
        {"kind": "line", "from": [0.2, 0.9], "to": [0.3, 0.05], "colour": "#0000ff", "width": 0.1},
        {"kind": "line", "from": [0.5, 0.5], "to": [0.5, 0.5], "colour": "#ffff00", "width": 0.2},
        {"kind": "line", "from": [-1, 0.95], "to": [2, 0.7], "colour": "#ff00ff", "width": 0.06},
    ],
    "arrow": [
        {"kind": "arrow", "from": [0.1, 0.5], "to": [0.8, 0.5], "colour": "#ff0000", "width": 0.03},
        {"kind": "arrow", "from": [0.9, 0.9], "to": [0.6, 0.1], "colour": "#00ffff", "width": 0},
        {"kind": "arrow", "from": [0.5, 0.5], "to": [0.505, 0.5], "colour": "#ffffff", "width": 0.1},
        {"kind": "arrow", "from": [0.2, 0.2], "to": [0.05, 0.95], "colour": "#123456", "width": 0.3},
    ],
    "box": [
        {"kind": "box", "rect": [[0, 0], [1, 1]], "colour": "#ff8800", "width": 0.06},
        {"kind": "box", "rect": [[0.8, 0.7], [0.3, 0.2]], "colour": "#00ff88", "width": 0.03},
        {"kind": "box", "rect": [[0.05, 0.6], [0.2, 0.7]], "colour": "#8800ff", "width": 0.2},
    ],
    "ellipse": [
        {"kind": "ellipse", "rect": [[0.1, 0.1], [0.9, 0.9]], "colour": "#ff0088", "width": 0},
        {"kind": "ellipse", "rect": [[0.7, 0.6], [0.3, 0.2]], "colour": "#0088ff", "width": 0.09},
        {"kind": "ellipse", "rect": [[0.5, 0.1], [0.5, 0.9]], "colour": "#88ff00", "width": 0.03},
        {"kind": "ellipse", "rect": [[0, 0.8], [1, 1]], "colour": "#ffffff", "width": 0.6},
    ],
    "redact": [
        {"kind": "redact", "rect": [[0.6, 0.6], [1, 1]]},
        {"kind": "redact", "rect": [[0.3, 0.1], [0.1, 0.3]], "colour": "#ffffff"},
        {"kind": "line", "from": [0, 0], "to": [1, 1], "colour": "#00ff00", "width": 0.03},
        {"kind": "redact", "rect": [[0.4, 0], [0.5, 1]]},
    ],
    "discs": [
        {"kind": "step", "at": [0.5, 0.5], "colour": "#ff3b30", "size": 0},
        {"kind": "step", "at": [0, 0], "colour": "#ffffff", "size": 0.3},
        {"kind": "step", "at": [1, 0.9], "colour": "#34c759", "size": 0.4},
    ],
}


def main():
    HERE.mkdir(exist_ok=True)
    src = source()
    write_png(HERE / "source.png", src)
    short = float(min(W, H))
    cases = []
    for name, shapes in CASES.items():
        img = src.copy()
        for s in shapes:
            draw(img, s, short)
        write_png(HERE / f"{name}.png", img)
        cases.append({"name": name, "markup": {"shapes": shapes},
                      "text": any(s["kind"] == "step" for s in shapes)})
    (HERE / "cases.json").write_text(json.dumps(cases, indent=1) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
