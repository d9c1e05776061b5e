// Decodes one block of a bzip2 stream from its bits alone: the block's CRC, its randomised bit,
// the origin pointer, the symbol map, the selectors and the coding tables, the coded symbols (move
// to front, runs of the front symbol), then the inverse Burrows-Wheeler transform, the final
// run-length step and the block's CRC. The outcome is libbz2's on the same bits: the same bytes, or
// a failure wherever libbz2 fails, whatever follows the bits.
//
// Each symbol comes from one lookup of the next bits (codes longer than the lookup take a second
// step); the inverse transform follows many stretches of its permutation at once, so that their
// cache misses overlap instead of queueing. Memory is what the stream's level needs (five bytes
// per plain byte a block may hold, and the block's compressed bits) and is kept for the next block.
//
// Thread contract: an object is used by one thread at a time; separate objects share nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace korvalen {

class Bzip2BlockInflater {
public:
    enum class Verdict {
        Ended,   // every symbol is read, the block ends at endedAt(); its bytes can be read
        Short,   // the block goes on past the bits given
        Broken,  // libbz2 fails on these bits whatever follows them; why() says why
    };

    Bzip2BlockInflater();
    ~Bzip2BlockInflater();
    Bzip2BlockInflater(const Bzip2BlockInflater&) = delete;
    Bzip2BlockInflater& operator=(const Bzip2BlockInflater&) = delete;

    // Room for count bytes of input, which the caller fills before decode(); bits are counted from
    // the most significant bit of its first byte. Valid until the next call of input().
    unsigned char* input(std::size_t count);

    // Decodes the block whose bits, from its CRC on (the 48-bit magic before it left out), begin at
    // firstBit of the input; bits from endBit on are not the block's, or not known yet. level is the
    // stream's, 1 to 9: a block holds at most 100,000 times as many bytes before the final run-length
    // step.
    Verdict decode(std::uint64_t firstBit, std::uint64_t endBit, int level);
    // The same on bytes of the caller's, copied first: bits [firstBit, endBit) of bytes.
    Verdict decode(const unsigned char* bytes, std::uint64_t firstBit, std::uint64_t endBit, int level);

    // After Ended: the bit after the block's last symbol.
    std::uint64_t endedAt() const { return endedAt_; }
    // The CRC the block carries, once its first 32 bits are read.
    std::uint32_t storedCrc() const { return storedCrc_; }

    // After Ended: the next plain bytes of the block, at most room of them; 0 once all are out.
    std::size_t read(unsigned char* out, std::size_t room);
    // Once read() has given 0: Ended when the block is whole (its bytes' CRC is the stored one),
    // else Broken, and why() says why.
    Verdict finish();
    std::uint32_t crc() const { return ~crc_; }

    const char* why() const { return why_; }

private:
    struct BitCursor;
    struct Table;

    Verdict fail(const char* why);
    Verdict readHeader(BitCursor& bits, std::uint64_t end);
    Verdict readSymbols(BitCursor& bits, std::uint64_t end);
    void unwind();
    void walk();

    std::unique_ptr<unsigned char[]> work_;  // the input, then the bytes of the stretches as walked
    std::size_t workSize_ = 0;
    std::size_t inputSize_ = 0;
    // Per byte: its link in the permutation, and the byte; then the block's bytes in order.
    std::unique_ptr<std::uint32_t[]> tt_;
    std::size_t ttSize_ = 0;
    std::unique_ptr<Table[]> tables_;
    std::unique_ptr<std::uint8_t[]> selectors_;
    std::unique_ptr<std::uint32_t[]> stretches_;  // where each begins, its length, what follows
    std::uint32_t stretchCount_ = 0;
    std::unique_ptr<std::uint32_t[]> chunkNext_;  // the chunk a lane went on in after a full one
    const unsigned char* plain_ = nullptr;        // the block's bytes before the last step

    const char* why_ = "";
    std::uint64_t endedAt_ = 0;
    std::uint32_t storedCrc_ = 0;
    std::uint32_t origin_ = 0;
    std::uint32_t blockMax_ = 0;
    std::uint32_t length_ = 0;  // bytes before the last step
    bool randomised_ = false;
    int inUse_ = 0;
    std::uint8_t symbolToByte_[256] = {};
    int groups_ = 0;
    int selectorCount_ = 0;
    std::uint32_t counts_[256] = {};

    // The last step, as read() goes.
    std::uint32_t at_ = 0;
    std::uint32_t runFrom_ = 0;  // where a run of four may begin: past the last count
    std::uint32_t copies_ = 0;   // copies still to write of the run's byte, the one before the count
    bool countMissing_ = false;  // the block ends after a run of four
    std::uint32_t crc_ = 0;
    bool ready_ = false;
};

}  // namespace korvalen
