#!/usr/bin/env python3
"""Prints what fontTools reads from a TrueType font, for the glyph tests:
  metrics UNITS_PER_EM ASCENDER DESCENDER  (OS/2 typographic metrics when the font sets
                                            USE_TYPO_METRICS, else the horizontal header's)
  glyph CODEPOINT GLYPH_ID ADVANCE XMIN YMIN XMAX YMAX AREA  (one line per character)"""

import sys

from fontTools.pens.areaPen import AreaPen
from fontTools.ttLib import TTFont

font = TTFont(sys.argv[1])
os2, hhea = font["OS/2"], font["hhea"]
if os2.fsSelection & (1 << 7):
    ascender, descender = os2.sTypoAscender, os2.sTypoDescender
else:
    ascender, descender = hhea.ascent, hhea.descent
print("metrics", font["head"].unitsPerEm, ascender, descender)
cmap = font.getBestCmap()
glyphs = font.getGlyphSet()
order = font.getGlyphOrder()
for ch in sys.argv[2]:
    name = cmap.get(ord(ch), ".notdef")
    glyph = font["glyf"][name]
    pen = AreaPen(glyphs)
    glyphs[name].draw(pen)
    box = (glyph.xMin, glyph.yMin, glyph.xMax, glyph.yMax) if glyph.numberOfContours else (0, 0, 0, 0)
    print("glyph", ord(ch), order.index(name), font["hmtx"][name][0], *box, abs(pen.value))
