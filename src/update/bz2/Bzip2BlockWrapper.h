// Re-wraps the bits of one block, cut out of a bzip2 stream at a candidate mark, as a stream of
// its own that a plain libbz2 decoder can decode apart from the rest.
//
// A block depends on nothing before it but the stream's level, so its bits decode the same in any
// stream of that level. The wrapped stream is "BZh" and the original level digit, a tiny lead
// block, the cut bits, then the end marker whose combined CRC is that of the two blocks. The lead
// is chosen, by its length, so that the cut bits end on a byte boundary: a decoder given the bytes
// up to that boundary and no more can finish the block only if the block really ends at the cut,
// because a shorter cut would need the end marker's bits to go on. That lets the caller confirm a
// cut before the first byte of the block's output, with the marker still held back.
//
// Thread contract: stateless (the lead blocks are made once, on first use, thread-safely); any
// thread, any number at once.
#pragma once

#include <QByteArray>
#include <QtGlobal>

#include <cstdint>
#include <functional>
#include <vector>

namespace korvalen {

class Bzip2BlockWrapper {
public:
    // A block shorter than this (magic, CRC, the fixed header fields and the smallest symbol map)
    // cannot be complete, so such a cut is never worth decoding.
    static constexpr std::uint64_t kMinBlockBits = 48 + 32 + 1 + 24 + 16 + 16 + 3 + 15;
    static constexpr qsizetype kEndMarkerBytes = 10;

    // The wrapped stream, in pages of the caller's size (all full but the last), each page a buffer
    // that the caller's page source hands out: memory that is reused from block to block.
    struct Wrapped {
        std::vector<QByteArray> pages;
        qsizetype size = 0;        // of the whole stream
        qsizetype blockEnd = 0;    // bytes up to the end of the cut bits; the end marker follows
        qsizetype leadPlain = 0;   // plain bytes of the lead block, which come out ahead of the block's
        std::uint64_t cutBit = 0;  // where the cut bits (the block's magic first) begin in the stream
        std::uint32_t blockCrc = 0;
    };
    using PageSource = std::function<QByteArray()>;

    // The bits [firstBit, endBit) of bytes: a block magic, the block's CRC, and whatever follows
    // up to the cut; a cut of fewer than kMinBlockBits throws std::length_error. level is the
    // original stream's digit.
    static Wrapped wrap(char level, const unsigned char* bytes, std::uint64_t firstBit, std::uint64_t endBit,
                        qsizetype pageBytes, const PageSource& newPage);

    // Bits [first, first + count) of bytes as a number, most significant first; count <= 64.
    static std::uint64_t readBits(const unsigned char* bytes, std::uint64_t first, int count);
};

}  // namespace korvalen
