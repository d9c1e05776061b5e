#!/usr/bin/env python3
"""Writes the bzip2 fuzz target's seeds into corpus/bzip2: small archives of one block and, as the
publisher writes them, single streams spliced from many small blocks, so that every seed takes the
block decoder's parallel road with several blocks in flight."""
import bz2
import os
import random

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "corpus", "bzip2")
BLOCK_MAGIC = 0x314159265359
END_MAGIC = 0x177245385090


def bits_of(stream):
    """The block of a one-block stream as (bits, bit count, block CRC)."""
    value = int.from_bytes(stream, "big")
    total = len(stream) * 8
    for padding in range(8):
        end = total - padding
        if value & ((1 << padding) - 1):
            continue
        if (value >> (total - (end - 80) - 48)) & ((1 << 48) - 1) == END_MAGIC:
            count = end - 80 - 32
            block = (value >> (total - 32 - count)) & ((1 << count) - 1)
            crc = (block >> (count - 80)) & 0xFFFFFFFF
            return block, count, crc
    raise ValueError("no end marker")


def spliced(pieces, level):
    bits, count, combined = 0, 0, 0
    for piece in pieces:
        block, n, crc = bits_of(bz2.compress(piece, level))
        bits = (bits << n) | block
        count += n
        combined = (((combined << 1) | (combined >> 31)) & 0xFFFFFFFF) ^ crc
    bits = (((bits << 48) | END_MAGIC) << 32) | combined
    count += 80
    pad = (8 - count % 8) % 8
    bits <<= pad
    count += pad
    return b"BZh%d" % level + bits.to_bytes(count // 8, "big")


def text(rng, size):
    words = [b"korvalen", b"map", b"data", b"\x00\x01", b"aaaa", b"zz", b"\n"]
    out = b""
    while len(out) < size:
        out += rng.choice(words) + b" "
    return out[:size]


def main():
    os.makedirs(OUT, exist_ok=True)
    rng = random.Random(17)
    seeds = {
        "empty.bz2": bz2.compress(b"", 9),
        "one-byte.bz2": bz2.compress(b"k", 9),
        "text-1.bz2": bz2.compress(text(rng, 3000), 1),
        "run.bz2": bz2.compress(b"x" * 5000 + b"y" * 300, 1),
        "noise.bz2": bz2.compress(bytes(rng.randrange(256) for _ in range(1500)), 9),
        "blocks-8.bz2": spliced([text(rng, rng.randrange(20, 400)) for _ in range(8)], 1),
        "blocks-20.bz2": spliced([text(rng, rng.randrange(1, 120)) for _ in range(20)], 1),
        "blocks-mixed.bz2": spliced(
            [bytes(rng.randrange(256) for _ in range(200)), b"r" * 900, text(rng, 600), b"s", text(rng, 50)], 9),
        "blocks-120.bz2": spliced([text(rng, rng.randrange(1, 200)) for _ in range(120)], 1),
    }
    for name, data in seeds.items():
        assert bz2.decompress(data) is not None
        with open(os.path.join(OUT, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
