#!/usr/bin/env python3
"""Writes image fixtures with independent tools (ImageMagick, ffmpeg, plain Python) into a
folder, each beside the RGBA8 pixels that tool decodes from it.

For every case NAME it writes NAME.<ext> (the file) and NAME.rgba (width, height as two
little-endian u32, then the RGBA bytes the case expects), and one line per case to
cases.txt: "NAME FILE TOLERANCE", where TOLERANCE is the largest per-channel difference a
decoder may show (0 for lossless formats)."""

import os
import struct
import subprocess
import sys
import zlib

OUT = sys.argv[1]
W, H = 7, 5


def pattern(alpha=True, levels=(255, 255, 0, 128, 200)):
    """A small RGBA image with distinct channels and a few alpha levels."""
    pixels = bytearray()
    for y in range(H):
        for x in range(W):
            r = (x * 37 + y * 11) % 256
            g = (x * 13 + y * 59 + 40) % 256
            b = (255 - x * 29 - y * 17) % 256
            a = levels[(x + y) % 5] if alpha else 255
            pixels += bytes((r, g, b, a))
    return bytes(pixels)


def path(name):
    return os.path.join(OUT, name)


def write_rgba(name, width, height, pixels):
    with open(path(name + ".rgba"), "wb") as f:
        f.write(struct.pack("<II", width, height) + pixels)


def write_png(name, width, height, pixels, depth=8, colour_type=6, extra=b""):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))
    stride = len(pixels) // height
    raw = b"".join(b"\0" + pixels[y * stride:(y + 1) * stride] for y in range(height))
    header = struct.pack(">IIBBBBB", width, height, depth, colour_type, 0, 0, 0)
    data = (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header)
            + (chunk(extra[:4], extra[4:]) if extra else b"")
            + chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))
    with open(path(name), "wb") as f:
        f.write(data)


def run(*args):
    subprocess.run(args, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def magick_rgba(file, frame=0):
    """ImageMagick's own decoding of a file as 8-bit RGBA."""
    out = subprocess.run(["convert", f"{file}[{frame}]", "-depth", "8", "rgba:-"],
                         check=True, capture_output=True).stdout
    size = subprocess.run(["identify", "-format", "%w %h", f"{file}[{frame}]"],
                          check=True, capture_output=True, text=True).stdout.split()
    return int(size[0]), int(size[1]), out


cases = []


def case(name, file, width, height, pixels, tolerance=0):
    write_rgba(name, width, height, pixels)
    cases.append(f"{name} {file} {tolerance}")


def opaque(pixels):
    return bytes(v if i % 4 != 3 else 255 for i, v in enumerate(pixels))


def grey(pixels):
    out = bytearray()
    for i in range(0, len(pixels), 4):
        out += bytes((pixels[i],) * 3 + (255,))
    return bytes(out)


rgba = pattern()
write_png("source.png", W, H, rgba)
src = path("source.png")
src_opaque = path("source_opaque.png")
write_png("source_opaque.png", W, H, opaque(rgba))

# PNG: our own writer (plain zlib) and ImageMagick's 16-bit grey.
case("png_rgba", "source.png", W, H, rgba)
# 16-bit grey, written here: samples scale to 8 bits with rounding.
grey16 = [(i * 4099 + 128) % 65536 for i in range(W * H)]
write_png("grey16.png", W, H, struct.pack(">%dH" % len(grey16), *grey16), depth=16, colour_type=0)
case("png_grey16", "grey16.png", W, H,
     b"".join(bytes(((v * 255 + 32767) // 65535,) * 3 + (255,)) for v in grey16))
# 8-bit RGB, and RGB whose tRNS chunk makes one colour (that of pixel 4) transparent.
rgb = b"".join(rgba[i:i + 3] for i in range(0, len(rgba), 4))
write_png("rgb.png", W, H, rgb, colour_type=2)
case("png_rgb", "rgb.png", W, H, opaque(rgba))
key = rgb[12:15]
write_png("rgb_trns.png", W, H, rgb, colour_type=2,
          extra=b"tRNS" + b"".join(struct.pack(">H", v) for v in key))
case("png_rgb_trns", "rgb_trns.png", W, H,
     b"".join(rgb[i:i + 3] + (b"\0" if rgb[i:i + 3] == key else b"\xff")
              for i in range(0, len(rgb), 3)))

# JPEG: lossy; the expectation is ImageMagick's (libjpeg's) decoding of the same file.
run("convert", src_opaque, "-quality", "95", "-sampling-factor", "1x1", path("photo.jpg"))
case("jpeg", "photo.jpg", *magick_rgba(path("photo.jpg")), tolerance=2)
run("convert", src_opaque, "-quality", "95", "-sampling-factor", "1x1", "-interlace", "JPEG",
    path("progressive.jpg"))
case("jpeg_progressive", "progressive.jpg", *magick_rgba(path("progressive.jpg")), tolerance=2)

# GIF: two frames; only the first is expected.
run("convert", src_opaque, "-colors", "256", path("frame0.gif"))
run("convert", path("frame0.gif"), "-negate", path("frame1.gif"))
run("convert", "-delay", "10", path("frame0.gif"), path("frame1.gif"), path("anim.gif"))
case("gif_first_frame", "anim.gif", *magick_rgba(path("anim.gif"), 0))

# WebP: lossless (exact) and lossy (ImageMagick's decoding, the same libwebp).
run("convert", src, "-define", "webp:lossless=true", "-define", "webp:exact=true",
    path("lossless.webp"))
# (the encoder may change the colour of fully transparent pixels: ImageMagick's decoding)
case("webp_lossless", "lossless.webp", *magick_rgba(path("lossless.webp")))
run("convert", src_opaque, "-quality", "80", path("lossy.webp"))
case("webp_lossy", "lossy.webp", *magick_rgba(path("lossy.webp")))
# Lossy with an alpha chunk (extended container), and a lossless animation: its first frame.
run("convert", src, "-quality", "90", path("lossy_alpha.webp"))
case("webp_lossy_alpha", "lossy_alpha.webp", *magick_rgba(path("lossy_alpha.webp")))
run("convert", src_opaque, "-negate", path("negated.png"))
run("convert", "-delay", "10", src_opaque, path("negated.png"), "-loop", "0", "-define",
    "webp:lossless=true", path("anim.webp"))
case("webp_first_frame", "anim.webp", W, H, opaque(rgba))

# TIFF: opaque RGB (LZW) in both byte orders; grey 16-bit.
run("convert", src_opaque, "-compress", "lzw", "-define", "tiff:endian=msb", path("rgb_mm.tiff"))
case("tiff_rgb_big_endian", "rgb_mm.tiff", W, H, opaque(rgba))
run("convert", src_opaque, "-compress", "none", "-define", "tiff:endian=lsb", path("rgb_ii.tiff"))
case("tiff_rgb_little_endian", "rgb_ii.tiff", W, H, opaque(rgba))
# An orientation tag is not applied: the rows come out as stored.
run("convert", src_opaque, "-orient", "BottomRight", path("oriented.tiff"))
case("tiff_orientation_ignored", "oriented.tiff", W, H, opaque(rgba))
# With unassociated alpha (libtiff premultiplies, the decoder divides back: within one step
# for alpha of 128 and more).
write_png("translucent.png", W, H, pattern(levels=(255, 128, 200, 255, 160)))
run("convert", path("translucent.png"), "-compress", "zip", path("rgba.tiff"))
case("tiff_rgba", "rgba.tiff", W, H, pattern(levels=(255, 128, 200, 255, 160)), tolerance=1)
run("convert", src_opaque, "-colorspace", "Gray", "-depth", "16", path("grey16.tiff"))
# (libtiff drops the low byte where ImageMagick rounds)
case("tiff_grey16", "grey16.tiff", *magick_rgba(path("grey16.tiff")), tolerance=1)

# BMP: 24-bit and 32-bit with alpha.
run("convert", src_opaque, "-type", "TrueColor", path("rgb.bmp"))
case("bmp_rgb", "rgb.bmp", W, H, opaque(rgba))
run("convert", src, "-define", "bmp:format=bmp4", path("rgba.bmp"))
case("bmp_rgba", "rgba.bmp", *magick_rgba(path("rgba.bmp")))

# ICO: ImageMagick writes small icons as bitmaps with an alpha channel and a mask.
run("convert", src, path("icon.ico"))
case("ico_bitmap", "icon.ico", *magick_rgba(path("icon.ico")))
# A 256 x 256 icon is stored as PNG.
run("convert", "-size", "256x256", "gradient:red-blue", path("big.png"))
run("convert", path("big.png"), path("big.ico"))
case("ico_png", "big.ico", *magick_rgba(path("big.ico")))

# Radiance HDR, written here: flat RGBE pixels, value = mantissa * 2^(exponent - 136).
hdr = bytearray(b"#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y %d +X %d\n" % (H, W))
hdr_pixels = bytearray()
for i in range(0, len(rgba), 4):
    r, g, b = rgba[i], rgba[i + 1], rgba[i + 2]
    hdr += bytes((r, g, b, 128))  # exponent 128: value = mantissa / 256
    for m in (r, g, b):
        hdr_pixels.append(min(255, int(m / 256 * 255 + 0.5)))
    hdr_pixels.append(255)
with open(path("image.hdr"), "wb") as f:
    f.write(hdr)
case("hdr", "image.hdr", W, H, bytes(hdr_pixels))

# OpenEXR from ffmpeg (float samples v / 255, stored as half floats: within one step).
run("ffmpeg", "-y", "-i", src, "-pix_fmt", "gbrapf32le", "-c:v", "exr", "-compression", "1",
    path("image.exr"))
case("exr", "image.exr", W, H, rgba, tolerance=1)

# QOI from ffmpeg.
run("ffmpeg", "-y", "-i", src, "-pix_fmt", "rgba", "-c:v", "qoi", path("image.qoi"))
case("qoi", "image.qoi", W, H, rgba)

# farbfeld, written here: 16-bit big-endian samples.
with open(path("image.ff"), "wb") as f:
    f.write(b"farbfeld" + struct.pack(">II", W, H) + b"".join(struct.pack(">H", v * 257) for v in rgba))
case("farbfeld", "image.ff", W, H, rgba)

# The PNM family from ImageMagick: plain and raw bitmaps, grey and colour maps, PAM.
bits = bytes(0 if (rgba[i] + rgba[i + 1]) % 3 == 0 else 255 for i in range(0, len(rgba), 4))
bitmap = b"".join(bytes((v, v, v, 255)) for v in bits)
write_png("bits.png", W, H, bitmap)
run("convert", path("bits.png"), "-compress", "none", path("plain.pbm"))
case("pbm_plain", "plain.pbm", W, H, bitmap)
run("convert", path("bits.png"), path("raw.pbm"))
case("pbm_raw", "raw.pbm", W, H, bitmap)
run("convert", src_opaque, "-colorspace", "Gray", "-compress", "none", path("plain.pgm"))
case("pgm_plain", "plain.pgm", *magick_rgba(path("plain.pgm")))
run("convert", src_opaque, "-colorspace", "Gray", path("raw.pgm"))
case("pgm_raw", "raw.pgm", *magick_rgba(path("raw.pgm")))
run("convert", src_opaque, "-compress", "none", path("plain.ppm"))
case("ppm_plain", "plain.ppm", W, H, opaque(rgba))
run("convert", src_opaque, path("raw.ppm"))
case("ppm_raw", "raw.ppm", W, H, opaque(rgba))
run("convert", src_opaque, "-depth", "16", path("raw16.ppm"))
case("ppm_raw16", "raw16.ppm", W, H, opaque(rgba))
run("convert", src, path("image.pam"))
case("pam_rgba", "image.pam", W, H, rgba)

# DDS from ImageMagick: uncompressed, DXT1 and DXT5 (4 x 4 blocks; 7 x 5 cuts the last ones).
run("convert", src, "-define", "dds:compression=none", "-define", "dds:mipmaps=0", path("plain.dds"))
case("dds_uncompressed", "plain.dds", W, H, rgba)
run("convert", src_opaque, "-define", "dds:compression=dxt1", "-define", "dds:mipmaps=0", path("dxt1.dds"))
case("dds_dxt1", "dxt1.dds", *magick_rgba(path("dxt1.dds")))
run("convert", src, "-define", "dds:compression=dxt5", "-define", "dds:mipmaps=0", path("dxt5.dds"))
case("dds_dxt5", "dxt5.dds", *magick_rgba(path("dxt5.dds")))

with open(path("cases.txt"), "w") as f:
    f.write("\n".join(cases) + "\n")

# Files whose headers declare more than 64 million pixels (8001 x 8000 or more): the real
# fixtures above with their size fields rewritten. Listed in huge.txt.
HW, HH = 8001, 8000
huge = []


def patched(name, source, edit):
    data = bytearray(open(path(source), "rb").read())
    edit(data)
    with open(path(name), "wb") as f:
        f.write(data)
    huge.append(name)


def png_size(d):
    d[16:24] = struct.pack(">II", HW, HH)
    d[29:33] = struct.pack(">I", zlib.crc32(bytes(d[12:29])))


def jpeg_size(d):
    i = d.find(b"\xff\xc0")
    d[i + 5:i + 9] = struct.pack(">HH", HH, HW)


def tiff_size(d):
    ifd = struct.unpack("<I", d[4:8])[0]
    count = struct.unpack("<H", d[ifd:ifd + 2])[0]
    for k in range(count):
        at = ifd + 2 + 12 * k
        tag, kind = struct.unpack("<HH", d[at:at + 4])
        if tag in (256, 257):
            value = HW if tag == 256 else HH
            d[at + 8:at + 12] = struct.pack("<HH", value, 0) if kind == 3 else struct.pack("<I", value)


def webp_size(d):
    bits = struct.unpack("<I", d[21:25])[0]
    bits = (bits & ~((1 << 28) - 1)) | (16383 | 16383 << 14)
    d[21:25] = struct.pack("<I", bits)


def exr_size(d):
    i = d.find(b"dataWindow\0box2i\0") + len(b"dataWindow\0box2i\0") + 4
    d[i:i + 16] = struct.pack("<iiii", 0, 0, HW - 1, HH - 1)


patched("huge.png", "source.png", png_size)
patched("huge.jpg", "photo.jpg", jpeg_size)
patched("huge.gif", "anim.gif", lambda d: d.__setitem__(slice(6, 10), struct.pack("<HH", HW, HH)))
patched("huge.bmp", "rgb.bmp", lambda d: d.__setitem__(slice(18, 26), struct.pack("<ii", HW, HH)))
patched("huge.webp", "lossless.webp", webp_size)
patched("huge.tiff", "rgb_ii.tiff", tiff_size)
patched("huge.dds", "plain.dds", lambda d: d.__setitem__(slice(12, 20), struct.pack("<II", HH, HW)))
patched("huge.ico", "icon.ico", lambda d: d.__setitem__(slice(26, 34), struct.pack("<ii", HW, 2 * HH)))
patched("huge.exr", "image.exr", exr_size)
patched("huge.qoi", "image.qoi", lambda d: d.__setitem__(slice(4, 12), struct.pack(">II", HW, HH)))
patched("huge.ff", "image.ff", lambda d: d.__setitem__(slice(8, 16), struct.pack(">II", HW, HH)))
for name, text in (("huge.hdr", b"#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y %d +X %d\n" % (HH, HW)),
                   ("huge_p1.pbm", b"P1\n%d %d\n0 1 0 1\n" % (HW, HH)),
                   ("huge_p4.pbm", b"P4\n%d %d\n\0\0\0\0" % (HW, HH)),
                   ("huge_p6.ppm", b"P6\n%d %d\n255\n\0\0\0\0" % (HW, HH)),
                   ("huge.pam", b"P7\nWIDTH %d\nHEIGHT %d\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n\0\0\0\0" % (HW, HH))):
    with open(path(name), "wb") as f:
        f.write(text + b"\0" * 64)
    huge.append(name)

# Exactly 64 million pixels passes the limit; the file is then refused as truncated.
with open(path("limit.qoi"), "wb") as f:
    f.write(b"qoif" + struct.pack(">II", 8000, 8000) + b"\x04\x00" + b"\xfd" * 64 + b"\0" * 7 + b"\1")

with open(path("huge.txt"), "w") as f:
    f.write("\n".join(huge) + "\n")
