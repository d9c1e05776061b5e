// Our block inflater against libbz2, on the same bits: the same bytes, or both fail. The first byte
// of an input says how the rest is read:
//   0  the bits of one block after its magic (the level is 1 + byte / 3 % 9): the inflater on them,
//      and libbz2 on a stream of that level made of the block and an end marker;
//   1  a whole stream: the block decoder (its blocks on a pool, by the inflater) against
//      decompressStream (libbz2);
//   2  the same, once every block the inflater can read carries the CRC of its bytes and the end
//      marker the combined one, so that whole streams of many blocks get as far as success.
// Anything else than agreement aborts.
#include <QBuffer>
#include <QByteArray>
#include <QLoggingCategory>

#include <bzlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "update/Decompress.h"
#include "update/bz2/Bzip2BlockDecoder.h"
#include "update/bz2/Bzip2BlockInflater.h"
#include "update/bz2/Bzip2MarkScanner.h"
#include "update/bz2/DecodePool.h"

using korvalen::Bzip2BlockDecoder;
using korvalen::Bzip2BlockInflater;
using korvalen::Bzip2Mark;
using korvalen::Bzip2MarkScanner;
using Verdict = Bzip2BlockInflater::Verdict;

namespace {

[[noreturn]] void finding(const char* what) {
    std::fprintf(stderr, "bzip2_inflater_fuzz: %s\n", what);
    std::abort();
}

void check(bool agree, const char* what) {
    if (!agree) {
        finding(what);
    }
}

class Bits {
public:
    void put(std::uint64_t value, int count) {
        for (int i = count - 1; i >= 0; --i) {
            putBit(static_cast<unsigned>((value >> i) & 1u));
        }
    }
    void putFrom(const std::uint8_t* bytes, std::uint64_t first, std::uint64_t end) {
        for (std::uint64_t bit = first; bit < end; ++bit) {
            putBit((bytes[bit / 8] >> (7 - bit % 8)) & 1u);
        }
    }
    std::vector<std::uint8_t> finish() {
        while (count_ % 8 != 0) {
            putBit(0);
        }
        return bytes_;
    }

private:
    void putBit(unsigned bit) {
        if (count_ % 8 == 0) {
            bytes_.push_back(0);
        }
        bytes_.back() = static_cast<std::uint8_t>(bytes_.back() | (bit << (7 - count_ % 8)));
        ++count_;
    }
    std::vector<std::uint8_t> bytes_;
    std::uint64_t count_ = 0;
};

void setBits(std::vector<std::uint8_t>& bytes, std::uint64_t first, std::uint64_t value, int count) {
    for (int i = 0; i < count; ++i) {
        const std::uint64_t bit = first + static_cast<std::uint64_t>(i);
        const auto mask = static_cast<std::uint8_t>(0x80u >> (bit % 8));
        if ((value >> (count - 1 - i)) & 1u) {
            bytes[bit / 8] |= mask;
        } else {
            bytes[bit / 8] = static_cast<std::uint8_t>(bytes[bit / 8] & ~mask);
        }
    }
}

struct Decoded {
    bool ok = false;  // libbz2: the stream ended; the inflater: the block is whole
    QByteArray bytes;
};

// libbz2's memory, kept from input to input: a fresh 3.6 MB every time would be most of the work.
// It asks for two pieces per stream, its state and then the block's array.
std::vector<char> kept[2];
std::size_t keptNext = 0;
void* keptAllocate(void*, int items, int size) {
    if (keptNext == 2) {
        finding("libbz2 asks for a third piece of memory");
    }
    std::vector<char>& buffer = kept[keptNext++];
    buffer.resize(static_cast<std::size_t>(items) * static_cast<std::size_t>(size));
    return buffer.data();
}
void keptRelease(void*, void*) {}

// libbz2's streaming decoder on the whole input.
Decoded byLibbz2(const std::vector<std::uint8_t>& stream) {
    Decoded decoded;
    bz_stream z{};
    z.bzalloc = keptAllocate;
    z.bzfree = keptRelease;
    keptNext = 0;
    if (BZ2_bzDecompressInit(&z, 0, 0) != BZ_OK) {
        finding("libbz2 cannot start");
    }
    std::vector<char> input(stream.begin(), stream.end());
    z.next_in = input.data();
    z.avail_in = static_cast<unsigned>(input.size());
    std::vector<char> out(1 << 20);
    for (;;) {
        z.next_out = out.data();
        z.avail_out = static_cast<unsigned>(out.size());
        const int code = BZ2_bzDecompress(&z);
        decoded.bytes.append(out.data(), static_cast<qsizetype>(out.size() - z.avail_out));
        if (code == BZ_STREAM_END) {
            decoded.ok = true;
            break;
        }
        if (code != BZ_OK || (z.avail_in == 0 && z.avail_out != 0)) {
            break;
        }
    }
    BZ2_bzDecompressEnd(&z);
    return decoded;
}

Decoded readAll(Bzip2BlockInflater& inflater) {
    Decoded decoded;
    std::uint8_t out[1 << 16];
    while (const std::size_t got = inflater.read(out, sizeof out)) {
        decoded.bytes.append(reinterpret_cast<const char*>(out), static_cast<qsizetype>(got));
    }
    decoded.ok = inflater.finish() == Verdict::Ended;
    return decoded;
}

// A stream of this level of the block bits [0, end) of bits, then an end marker with the block's
// stored CRC (or, with marker false, nothing after them).
std::vector<std::uint8_t> streamOf(const std::uint8_t* bits, std::uint64_t end, int level, bool marker) {
    Bits out;
    out.put(0x425A6830u + static_cast<unsigned>(level), 32);
    out.put(Bzip2MarkScanner::kBlockMagic, 48);
    out.putFrom(bits, 0, end);
    if (marker) {
        std::uint32_t crc = 0;
        for (std::uint64_t bit = 0; bit < 32 && bit < end; ++bit) {
            crc = (crc << 1) | ((bits[bit / 8] >> (7 - bit % 8)) & 1u);
        }
        out.put(Bzip2MarkScanner::kEndMagic, 48);
        out.put(crc, 32);
    }
    return out.finish();
}

constexpr std::uint64_t kBlockBit = 32 + 48;  // in streamOf's streams

// Kept from input to input, as the pool's threads keep theirs from block to block.
Bzip2BlockInflater& keptInflater(int which) {
    static Bzip2BlockInflater inflaters[2];
    return inflaters[which];
}

void oneBlock(const std::uint8_t* bits, std::size_t size, int level) {
    const std::uint64_t all = std::uint64_t{size} * 8;
    Bzip2BlockInflater& inflater = keptInflater(0);
    const Verdict verdict = inflater.decode(bits, 0, all, level);
    if (verdict == Verdict::Short) {
        // libbz2 must not get as far as the block's bytes on the same bits.
        const Decoded theirs = byLibbz2(streamOf(bits, all, level, false));
        check(!theirs.ok && theirs.bytes.isEmpty(), "the inflater wants more bits; libbz2 does not");
        return;
    }
    if (verdict == Verdict::Broken) {
        // libbz2 fails too, before any byte, whatever follows (here, an end marker).
        const Decoded theirs = byLibbz2(streamOf(bits, all, level, true));
        check(!theirs.ok && theirs.bytes.isEmpty(), "the inflater fails a block that libbz2 reads");
        return;
    }
    const std::uint64_t end = inflater.endedAt();
    const Decoded ours = readAll(inflater);
    std::vector<std::uint8_t> stream = streamOf(bits, end, level, true);
    const Decoded theirs = byLibbz2(stream);
    check(ours.ok == theirs.ok, "one decoder takes the block, the other does not");
    check(!ours.ok || ours.bytes == theirs.bytes, "the decoders give other bytes");
    if (ours.ok) {
        return;
    }
    // The block with the CRC of our bytes, in the block and in the end marker: libbz2 must then
    // take it exactly when the inflater does, with the same bytes.
    const std::uint32_t crc = inflater.crc();
    setBits(stream, kBlockBit, crc, 32);
    setBits(stream, kBlockBit + end + 48, crc, 32);
    Bzip2BlockInflater& again = keptInflater(1);
    if (again.decode(stream.data(), kBlockBit, kBlockBit + end, level) != Verdict::Ended ||
        again.endedAt() != kBlockBit + end) {
        finding("the inflater reads the block another way once its CRC is changed");
    }
    const Decoded oursFixed = readAll(again);
    const Decoded theirsFixed = byLibbz2(stream);
    check(oursFixed.ok == theirsFixed.ok, "one decoder takes the block with its CRC mended, the other not");
    check(!oursFixed.ok || oursFixed.bytes == theirsFixed.bytes, "the decoders give other bytes");
}

korvalen::DecodePool& pool() {
    static korvalen::DecodePool threads(2);
    return threads;
}

void wholeStream(const std::vector<std::uint8_t>& stream) {
    QByteArray bytes(reinterpret_cast<const char*>(stream.data()), static_cast<qsizetype>(stream.size()));
    Decoded theirs;
    {
        QBuffer source(&bytes);
        source.open(QIODevice::ReadOnly);
        QBuffer target(&theirs.bytes);
        target.open(QIODevice::WriteOnly);
        theirs.ok = korvalen::decompressStream(source, target);
    }
    QBuffer source(&bytes);
    source.open(QIODevice::ReadOnly);
    QByteArray out;
    QBuffer target(&out);
    target.open(QIODevice::WriteOnly);
    Bzip2BlockDecoder::Options options;
    options.parallelFrom = 0;
    const Bzip2BlockDecoder::Report report = Bzip2BlockDecoder(pool(), options).decompress(source, target);
    check((report.outcome == Bzip2BlockDecoder::Outcome::Done) == theirs.ok,
          "the block decoder and decompressStream disagree on the stream");
    check(!theirs.ok || out == theirs.bytes, "the block decoder gives other bytes than decompressStream");
}

// Gives each block that the inflater reads whole between two marks the CRC of its bytes, and the
// first end marker after the header the combined CRC of all blocks before it.
void mendCrcs(std::vector<std::uint8_t>& stream) {
    if (stream.size() < 4 || stream[0] != 'B' || stream[1] != 'Z' || stream[2] != 'h' || stream[3] < '1' ||
        stream[3] > '9') {
        return;
    }
    const int level = stream[3] - '0';
    std::vector<Bzip2Mark> marks;
    Bzip2MarkScanner::scan(stream.data(), stream.size(), 32, marks);
    std::uint32_t combined = 0;
    Bzip2BlockInflater& inflater = keptInflater(0);
    for (std::size_t i = 0; i < marks.size(); ++i) {
        const std::uint64_t crcBit = marks[i].bit + 48;
        if (crcBit + 32 > std::uint64_t{stream.size()} * 8) {
            return;
        }
        if (marks[i].kind == Bzip2Mark::Kind::End) {
            setBits(stream, crcBit, combined, 32);
            return;
        }
        std::uint32_t crc = 0;
        if (i + 1 < marks.size() &&
            inflater.decode(stream.data(), crcBit, marks[i + 1].bit, level) == Verdict::Ended &&
            inflater.endedAt() == marks[i + 1].bit) {
            readAll(inflater);
            crc = inflater.crc();
            setBits(stream, crcBit, crc, 32);
        } else {
            for (int bit = 0; bit < 32; ++bit) {
                const std::uint64_t at = crcBit + static_cast<std::uint64_t>(bit);
                crc = (crc << 1) | ((stream[at / 8] >> (7 - at % 8)) & 1u);
            }
        }
        combined = ((combined << 1) | (combined >> 31)) ^ crc;
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Every failed stream is a warning; thousands a second would be all the fuzzer does.
    QLoggingCategory::setFilterRules(QStringLiteral("korvalen.update.warning=false"));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) {
        return 0;
    }
    const std::uint8_t how = data[0];
    std::vector<std::uint8_t> rest(data + 1, data + size);
    switch (how % 3) {
        case 0:
            if (!rest.empty()) {
                oneBlock(rest.data(), rest.size(), 1 + how / 3 % 9);
            }
            break;
        case 1:
            wholeStream(rest);
            break;
        default:
            mendCrcs(rest);
            wholeStream(rest);
            break;
    }
    return 0;
}
