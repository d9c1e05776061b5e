#!/usr/bin/env python3
"""Writes the signature fuzz target's seeds into corpus/signature. Each seed is 8 bytes of the
stored timestamp (least significant first), a byte n, n bytes XORed onto the true signature of the
manifest (zeros: the true signature), then files.xml as the publisher writes it. The manifests hold
a launcher build and entries with every digest, or lack one; the stored timestamps are lower than,
equal to and higher than the manifest's; the signatures are the true one, one bit beside it, cut
short, one byte long and absent."""
import hashlib
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "corpus", "signature")


def stamp(seconds):
    """A manifest timestamp: the 8 bytes of a double, as the publisher writes it."""
    return struct.unpack("<Q", struct.pack("<d", seconds))[0]


def digests(name):
    plain = hashlib.sha256(name.encode()).hexdigest()
    return hashlib.md5(name.encode()).hexdigest().upper(), plain, hashlib.sha256(plain.encode()).hexdigest()


def element(kind, path, size, omit=(), once=False):
    md5, sha256, archive = digests(path)
    attributes = [("path", path), ("hash", md5), ("size", str(size)), ("sha256", sha256), ("archive-sha256", archive)]
    text = "  <%s" % kind + "".join(' %s="%s"' % (k, v) for k, v in attributes if k not in omit)
    return text + (' once="1"' if once else "") + "/>\n"


def manifest(timestamp, omit_self=(), omit_file=()):
    return ('<?xml version="1.0" encoding="UTF-8"?>\n<files>\n  <header timestamp="%X"/>\n' % timestamp +
            element("self", "korvalen-launcher", 4242, omit_self) +
            element("critical", "bin\\korvalen.x86_64", 1000) +
            element("file", "data\\sub\\file.dat", 9, omit_file, once=True) +
            "</files>\n").encode()


def seed(stored, mask, xml):
    return struct.pack("<QB", stored, len(mask)) + mask + xml


def main():
    os.makedirs(OUT, exist_ok=True)
    now = stamp(1.75e9)
    good = manifest(now)
    true = bytes(64)
    flipped = bytes([0] * 31 + [0x10] + [0] * 32)
    seeds = {
        "signed": seed(0, true, good),
        "same-stamp": seed(now, true, good),
        "replayed": seed(stamp(1.76e9), true, good),
        "no-sha256": seed(0, true, manifest(now, omit_file=("sha256",))),
        "self-no-sha256": seed(0, true, manifest(now, omit_self=("sha256",))),
        "no-archive-sha256": seed(0, true, manifest(now, omit_file=("archive-sha256",))),
        "bit-beside": seed(0, flipped, good),
        "short": seed(0, bytes(63), good),
        "one-byte": seed(0, b"\0", good),
        "absent": seed(0, b"", good),
    }
    for name, data in seeds.items():
        with open(os.path.join(OUT, name + ".seed"), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
