#!/usr/bin/env python3
"""Writes the string table fuzz target's seeds into corpus/strings: tables as korvalen-strings
writes them, with both language blocks of resources/strings and the six settings. One carries the
build's default settings under its default key; the others name, under a key of zeros (which hides
nothing, so that a mutated setting stays readable), a game executable in each of the places the
target's game folder sets up: data.dat files, a FIFO, a folder, links inside, out and to themselves."""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
STRINGS = os.path.join(HERE, "..", "..", "resources", "strings")
OUT = os.path.join(HERE, "corpus", "strings")
DEFAULT_KEY = (0x4b1d, 0x9e37, 0x2c5a, 0xd00f, 0x71b3, 0x3e8c, 0xa5f1, 0x16d9, 0xc2e4, 0x5f07)
SCRAMBLED = {64832, 64833, 64834, 64837}


def texts():
    entries = {}
    for name in ("english.txt", "arabic.txt"):
        with open(os.path.join(STRINGS, name), encoding="utf-8") as f:
            for line in f:
                line = line.rstrip("\n")
                if line and not line.startswith("#"):
                    ident, text = line.split("\t", 1)
                    entries[int(ident)] = text
    return entries


def settings(game_exe):
    return {64832: "korvalen-demo", 64833: "http://127.0.0.1:8000/", 64834: "Korvalen Online",
            64835: "1", 64836: "0", 64837: game_exe, 64840: "http://localhost:8000/website/",
            64841: "http://localhost:8000/forum/", 64842: "http://localhost:8000/social/",
            64843: "http://localhost:8000/account/"}


def units(text):
    return struct.unpack("<%dH" % (len(text.encode("utf-16-le")) // 2), text.encode("utf-16-le"))


def table(entries, key):
    directory, area = b"", []
    for ident in sorted(entries):
        code = list(units(entries[ident]))
        if ident in SCRAMBLED:
            code = [c ^ key[i % 10] for i, c in enumerate(code)]
        directory += struct.pack("<III", ident, len(area), len(code))
        area += code
    header = b"KVST" + struct.pack("<HH", 1, len(entries)) + struct.pack("<10H", *key)
    return header + directory + struct.pack("<%dH" % len(area), *area)


def main():
    os.makedirs(OUT, exist_ok=True)
    seeds = {"default": table({**texts(), **settings("game.sh")}, DEFAULT_KEY)}
    plain = (0,) * 10
    for name, game_exe in (("bin", "bin\\korvalen.exe"), ("link", "bin/x/game"), ("fifo", "fifo/game"),
                           ("folder", "dir/game"), ("out", "out/tmp/game"), ("self", "self/game"),
                           ("loop", "loop/game"), ("drive", "C:game.exe")):
        seeds[name] = table({**texts(), **settings(game_exe)}, plain)
    seeds["gap"] = table({0: "TrajanPro|Trajan Pro", 1: "Checking files", 3: "Could not update files",
                          100: "Neckar", **settings("game.sh")}, plain)
    for name, data in seeds.items():
        with open(os.path.join(OUT, name + ".table"), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
