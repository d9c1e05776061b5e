// Joins bzip2 streams of one block each into a single standard bzip2 stream, so that a large file
// compressed in chunks on many cores unpacks with any bzip2 reader, including the launcher's, which
// accepts exactly one stream per archive.
//
// The format facts this relies on (bits are written most significant first, and nothing in a
// stream is byte-aligned after its 4-byte header):
//   stream  = "BZh" and the level digit, then the blocks back to back, then the end marker
//   block   = the 48-bit magic 0x314159265359, the 32-bit CRC of the block's plain bytes, then the
//             block's coded bits; their length is written nowhere, a reader finds it by decoding
//   end     = the 48-bit magic 0x177245385090, the 32-bit combined CRC, then 0 to 7 zero bits up to
//             a byte; combined starts at 0 and takes every block in order as
//             combined = rotl1(combined) ^ blockCRC, so a one-block stream carries its block's CRC
// A block depends on nothing around it (its run-length step, transform and Huffman tables are its
// own), so its bits decode the same in any stream of the same level. The level only tells a reader
// how large a block may be: every block spliced here comes from libbz2 at level 9, as the header says.
//
// Thread contract: no shared state; one Bzip2Splicer per archive, used from one thread at a time.
#pragma once

#include <QByteArray>

#include <cstddef>
#include <cstdint>
#include <stdexcept>

namespace korvalen {

class SpliceError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class Bzip2Splicer {
public:
    // libbz2 at level 9 closes a block once it holds 9 * 100000 - 19 bytes after its first step,
    // a run-length code that writes a run of 4 to 255 equal bytes as those 4 bytes and a count byte
    // and copies shorter runs as they are. A run of L >= 4 bytes thus takes 5 <= L + L / 4 bytes, so
    // n input bytes never take more than n + n / 4 (the worst case: runs of exactly 4). Any input of
    // at most kChunkBytes therefore becomes exactly one block, which is what append() needs.
    static constexpr std::size_t kBlockCapacity = 9 * 100000 - 19;
    static constexpr std::size_t kChunkBytes = 700000;
    static_assert(kChunkBytes + kChunkBytes / 4 < kBlockCapacity, "a chunk must fit one level-9 block");

    Bzip2Splicer();  // the stream begins with "BZh9"

    // Appends the block of stream, a whole level-9 bzip2 stream of exactly one block such as libbz2
    // makes from at most kChunkBytes. Throws SpliceError for anything else (no block, a second block,
    // another level, a broken end marker).
    void append(const char* stream, std::size_t size);

    // Ends the stream: end marker, combined CRC, zero bits to a byte. Nothing may be appended after.
    void finish();

    // The whole bytes made since the last call; the last partial byte stays until more bits or
    // finish() complete it.
    QByteArray take();

    std::size_t blocks() const { return blocks_; }

private:
    void putBits(std::uint64_t value, int count);
    void putStreamBits(const unsigned char* bytes, std::uint64_t first, std::uint64_t count);

    QByteArray bytes_;        // whole bytes not yet taken
    unsigned int spare_ = 0;  // bits of the partial byte, high-order first
    int spareCount_ = 0;      // 0 to 7
    std::uint32_t combinedCrc_ = 0;
    std::size_t blocks_ = 0;
    bool finished_ = false;
};

}  // namespace korvalen
