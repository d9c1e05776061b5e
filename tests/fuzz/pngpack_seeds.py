#!/usr/bin/env python3
"""Writes the image pack fuzz target's seeds into corpus/pngpack: plain payloads as the pack tool
lays them out (pictures from offset 0, then the directory of 12-byte records ending at the payload's
end), which the target also scrambles and gives a trailer that holds, and one pack as it is stored.
The pictures are small PNGs of the kinds a skin may hold: RGBA, 16-bit, a palette with transparency,
grey, and one interlaced."""
import hashlib
import os
import struct
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "corpus", "pngpack")


def chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))


def png(width, height, depth, colour, rows, extra=b"", interlace=0):
    header = struct.pack(">IIBBBBB", width, height, depth, colour, 0, 0, interlace)
    raw = b"".join(b"\x00" + row for row in rows)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + extra +
            chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def rgba(width, height):
    return png(width, height, 8, 6, [bytes(v for x in range(width) for v in (x * 40 % 256, y * 60 % 256, 90, 255 - x))
                                     for y in range(height)])


def adam7(width, height):
    """An 8-bit grey picture stored interlaced: the seven passes, each its own filtered rows."""
    passes = [(0, 0, 8, 8), (4, 0, 8, 8), (0, 4, 4, 8), (2, 0, 4, 4), (0, 2, 2, 4), (1, 0, 2, 2), (0, 1, 1, 2)]
    rows = []
    for x0, y0, dx, dy in passes:
        xs = range(x0, width, dx)
        if not xs:
            continue
        for y in range(y0, height, dy):
            rows.append(bytes((x * 16 + y) % 256 for x in xs))
    return png(width, height, 8, 0, rows, interlace=1)


PICTURES = {
    "rgba": rgba(5, 4),
    "rgba16": png(3, 2, 16, 6, [bytes(range(y * 24, y * 24 + 24)) for y in range(2)]),
    "palette": png(4, 3, 2, 3, [b"\x1b", b"\xe4", b"\x55"],
                   chunk(b"PLTE", bytes((255, 0, 0, 0, 255, 0, 0, 0, 255, 9, 9, 9))) + chunk(b"tRNS", b"\x00\x80")),
    "grey1": png(9, 2, 1, 0, [b"\xaa\x80", b"\x55\x00"]),
    "interlaced": adam7(9, 9),
}


def payload(pictures):
    """pictures: (id, png) in storage order; aux holds each picture's length, as the tool writes."""
    body, directory = b"", b""
    for ident, picture in pictures:
        directory += struct.pack("<iii", ident, len(picture), len(body))
        body += picture
    return body + directory


def scrambled(plain):
    digest = hashlib.sha1(plain).digest()
    return bytes(b ^ digest[i % 20] for i, b in enumerate(plain)) + digest


def main():
    os.makedirs(OUT, exist_ok=True)
    seeds = {
        "one": payload([(50, PICTURES["rgba"])]),
        "three": payload([(-3, PICTURES["grey1"]), (7, PICTURES["palette"]), (150, PICTURES["rgba16"])]),
        "same-id": payload([(5, PICTURES["rgba"]), (9, PICTURES["grey1"]), (5, PICTURES["interlaced"])]),
        "kinds": payload([(i + 50, p) for i, p in enumerate(PICTURES.values())]),
        "not-png": b"not a png at all" + struct.pack("<iii", 4, 0, 0),
    }
    seeds["stored"] = scrambled(seeds["three"])
    for name, data in seeds.items():
        with open(os.path.join(OUT, name + ".pack"), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
