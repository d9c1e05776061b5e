#!/usr/bin/python3
"""Derives one of the launcher's fonts from a free font: same outlines, new family name.

    rename-font.py SOURCE OUTPUT FAMILY STYLE

Every name record that names the family, the full name or the PostScript name is rewritten, the
typographic family records are replaced (so no program sees the source family any more), and
for CFF outlines the names inside the CFF table follow. Copyright and licence records stay.
Runs on Debian's python3-fonttools (use /usr/bin/python3).
"""
import sys

from fontTools.ttLib import TTFont

FAMILY_IDS = (1, 16, 21)
STYLE_IDS = (2, 17, 22)


def rename(source, output, family, style):
    font = TTFont(source)
    postscript = family.replace(" ", "") + "-" + style.replace(" ", "")
    full = family if style == "Regular" else f"{family} {style}"
    names = font["name"]
    # The variations prefix and unique id would still name the source family.
    names.names = [r for r in names.names if r.nameID not in (3, 25)]
    texts = {
        3: f"{postscript}; derived for Korvalen",
        4: full,
        6: postscript,
    }
    for i in FAMILY_IDS:
        texts[i] = family
    for i in STYLE_IDS:
        texts[i] = style
    for name_id, text in texts.items():
        names.removeNames(nameID=name_id)
        names.setName(text, name_id, 3, 1, 0x409)
        names.setName(text, name_id, 1, 0, 0)
    if "CFF " in font:
        cff = font["CFF "].cff
        top = cff[cff.fontNames[0]]
        cff.fontNames = [postscript]
        top.FullName = full
        top.FamilyName = family
    font.save(output)


if __name__ == "__main__":
    if len(sys.argv) != 5:
        sys.exit(__doc__)
    rename(*sys.argv[1:])
