"""Sample client contents for the benchmarks: text-like bytes that compress as game data does,
random bytes that do not, and the two interleaved. Deterministic for a given seed.

As a program, the samples that several scripts share:
    sampledata.py update-client FOLDER MEGABYTES      the client of bench/update.sh
    sampledata.py large-file PATH MIB                 the large file of bench/decode.sh
    sampledata.py random-files FOLDER COUNT SUFFIX    COUNT files of 1 to 8 KB of random bytes
"""
import math
import os
import random
import sys


class Sample:
    def __init__(self, seed, crlf_share=0.0):
        self.rng = random.Random(seed)
        rng = self.rng
        syllables = ["ka", "vor", "len", "ath", "ur", "is", "ne", "tor", "qua", "mir", "el", "dun", "sha", "rim"]
        words = ["".join(rng.choice(syllables) for _ in range(rng.randint(1, 4))) for _ in range(6000)]
        corpus = bytearray()
        while len(corpus) < 8_000_000:
            end = ";\r\n" if crlf_share and rng.random() < crlf_share else "\n"
            corpus += (" ".join(rng.choices(words, k=rng.randint(4, 16))) + end).encode()
        self.corpus = bytes(corpus)

    def text(self, n):
        out = bytearray()
        while len(out) < n:
            start = self.rng.randrange(len(self.corpus))
            out += self.corpus[start:start + min(n - len(out), 256 * 1024)]
        return bytes(out[:n])

    def noise(self, n):
        return self.rng.randbytes(n)

    def mixed(self, n):
        out = bytearray()
        while len(out) < n:
            k = self.rng.randint(4096, 262144)
            out += self.text(k) if self.rng.random() < 0.6 else self.noise(k)
        return bytes(out[:n])


def put(root, rel, data):
    """Writes data to root/rel, making folders; returns its length."""
    path = os.path.join(root, rel)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)
    return len(data)


def update_client(root, megabytes):
    """The client of bench/update.sh: three large files (text-like, random, both interleaved), a
    hundred-odd medium ones of the three kinds, and a few hundred small text-like ones in nested
    folders, from one byte up."""
    total = megabytes * 1000 * 1000
    sample = Sample(20270105)
    rng, text, noise, mixed = sample.rng, sample.text, sample.noise, sample.mixed
    left = total
    for rel, make, share in [("data/world.pak", text, 0.15), ("media/intro.bik", noise, 0.12),
                             ("data/assets.pak", mixed, 0.15)]:
        left -= put(root, rel, make(int(total * share)))
    for i in range(300):
        n = int(math.exp(rng.uniform(0, math.log(200_000))))
        left -= put(root, f"ui/l{i % 5}/m{i % 17}/file{i:04d}.{('txt', 'xml', 'lua', 'ini')[i % 4]}", text(n))
    i = 0
    while left > 0:
        n = min(left, rng.randint(300_000, 3_000_000))
        left -= put(root, f"data/zone{i % 7}/part{i:04d}.dat", (text, noise, mixed)[i % 3](n))
        i += 1


def write_pieces(path, size, sample):
    """Writes size bytes to path, making its folder, as they are made: pieces of 64 KiB to 4 MiB,
    each text-like (55%), random (35%) or one repeated byte (10%)."""
    os.makedirs(os.path.dirname(path), exist_ok=True)
    rng = sample.rng
    with open(path, "wb") as f:
        left = size
        while left > 0:
            k = min(left, rng.randint(65536, 4 * 1024 * 1024))
            kind = rng.random()
            f.write(sample.text(k) if kind < 0.55 else sample.noise(k) if kind < 0.9
                    else bytes([rng.randrange(256)]) * k)
            left -= k


def large_file(path, mib):
    """One file of mixed content (write_pieces), as bench/publish.sh makes its large file."""
    write_pieces(path, mib * 1024 * 1024, Sample(20261218, crlf_share=0.1))


def random_files(root, count, suffix):
    """count files of 1 to 8 KB of random bytes in twenty folders: dNN/fNNNNN.suffix."""
    rng = random.Random(20270112)
    for i in range(count):
        put(root, f"d{i % 20:02d}/f{i:05d}.{suffix}", rng.randbytes(rng.randint(1000, 8000)))


if __name__ == "__main__":
    commands = {
        "update-client": lambda folder, megabytes: update_client(folder, int(megabytes)),
        "large-file": lambda path, mib: large_file(path, int(mib)),
        "random-files": lambda folder, count, suffix: random_files(folder, int(count), suffix),
    }
    if len(sys.argv) < 2 or sys.argv[1] not in commands:
        sys.exit(__doc__)
    commands[sys.argv[1]](*sys.argv[2:])
