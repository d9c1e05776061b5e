#include "Bzip2MarkScanner.h"

#include <array>

namespace korvalen {

namespace {

constexpr std::uint64_t kMask48 = (std::uint64_t{1} << 48) - 1;

// A magic that starts at bit s (0 to 7) of byte i fills bytes i+1 to i+5 completely, whatever s
// is. Of the four byte pairs among them, exactly one starts at an index divisible by four, so
// looking at every fourth pair of the buffer in a table of the pairs that some magic at some shift
// can put there (64 of 65536) passes over almost all of the buffer and misses no mark. The table
// is a bitmap of 8 KiB, small enough to stay in the first-level cache.
using PairTable = std::array<std::uint64_t, 65536 / 64>;

constexpr PairTable makePairTable() {
    PairTable table{};
    for (const std::uint64_t magic : {Bzip2MarkScanner::kBlockMagic, Bzip2MarkScanner::kEndMagic}) {
        for (int shift = 0; shift < 8; ++shift) {
            const std::uint64_t window = magic << (16 - shift);
            for (int k = 1; k <= 4; ++k) {
                const auto pair = static_cast<unsigned>((window >> (56 - 8 * k - 8)) & 0xFFFF);
                table[pair >> 6] |= std::uint64_t{1} << (pair & 63);
            }
        }
    }
    return table;
}

constexpr PairTable kPairs = makePairTable();

inline unsigned pairMayBelong(const unsigned char* at) {
    const unsigned pair = (unsigned{at[0]} << 8) | at[1];
    return static_cast<unsigned>(kPairs[pair >> 6] >> (pair & 63)) & 1u;
}

// The 64 bits from byte i on, big-endian; bytes past the end read as zero.
inline std::uint64_t word(const unsigned char* bytes, std::size_t size, std::size_t i) {
    std::uint64_t value = 0;
    for (std::size_t b = 0; b < 8; ++b) {
        value = (value << 8) | (i + b < size ? bytes[i + b] : 0u);
    }
    return value;
}

inline void checkAt(const unsigned char* bytes, std::size_t size, std::uint64_t fromBit,
                    std::uint64_t lastBit, std::size_t i, std::vector<Bzip2Mark>& marks) {
    const std::uint64_t w = word(bytes, size, i);
    for (int shift = 0; shift < 8; ++shift) {
        const std::uint64_t bit = std::uint64_t{i} * 8 + static_cast<std::uint64_t>(shift);
        if (bit < fromBit || bit > lastBit) {
            continue;
        }
        const std::uint64_t bits = (w >> (16 - shift)) & kMask48;
        if (bits == Bzip2MarkScanner::kBlockMagic) {
            marks.push_back({bit, Bzip2Mark::Kind::Block});
        } else if (bits == Bzip2MarkScanner::kEndMagic) {
            marks.push_back({bit, Bzip2Mark::Kind::End});
        }
    }
}

// The bytes that a hit on the pair at j may belong to: a magic starting in bytes j-4 to j-1.
inline void checkAround(const unsigned char* bytes, std::size_t size, std::uint64_t fromBit,
                        std::uint64_t lastBit, std::size_t j, std::vector<Bzip2Mark>& marks) {
    for (std::size_t k = 4; k >= 1; --k) {
        if (j >= k) {
            checkAt(bytes, size, fromBit, lastBit, j - k, marks);
        }
    }
}

}  // namespace

std::uint64_t Bzip2MarkScanner::scan(const unsigned char* bytes, std::size_t size, std::uint64_t fromBit,
                                     std::vector<Bzip2Mark>& marks) {
    if (std::uint64_t{size} * 8 < kMagicBits + fromBit) {
        return fromBit;
    }
    const std::uint64_t lastBit = std::uint64_t{size} * 8 - kMagicBits;
    // A mark at fromBit has its pairs at fromByte+1 to fromByte+4; one of them is the first sample.
    std::size_t j = (static_cast<std::size_t>(fromBit / 8) + 1) & ~std::size_t{3};
    for (; j + 17 < size; j += 16) {
        const unsigned char* at = bytes + j;
        if ((pairMayBelong(at) | pairMayBelong(at + 4) | pairMayBelong(at + 8) | pairMayBelong(at + 12)) !=
            0) {
            for (std::size_t sample = j; sample < j + 16; sample += 4) {
                if (pairMayBelong(bytes + sample) != 0) {
                    checkAround(bytes, size, fromBit, lastBit, sample, marks);
                }
            }
        }
    }
    for (; j + 1 < size; j += 4) {
        if (pairMayBelong(bytes + j) != 0) {
            checkAround(bytes, size, fromBit, lastBit, j, marks);
        }
    }
    return lastBit + 1;
}

std::uint64_t Bzip2MarkScanner::scanSlowly(const unsigned char* bytes, std::size_t size,
                                           std::uint64_t fromBit, std::vector<Bzip2Mark>& marks) {
    if (std::uint64_t{size} * 8 < kMagicBits + fromBit) {
        return fromBit;
    }
    const std::uint64_t lastBit = std::uint64_t{size} * 8 - kMagicBits;
    for (std::uint64_t bit = fromBit; bit <= lastBit; ++bit) {
        std::uint64_t bits = 0;
        for (std::uint64_t b = bit; b < bit + kMagicBits; ++b) {
            bits = (bits << 1) | ((bytes[b / 8] >> (7 - b % 8)) & 1u);
        }
        if (bits == kBlockMagic) {
            marks.push_back({bit, Bzip2Mark::Kind::Block});
        } else if (bits == kEndMagic) {
            marks.push_back({bit, Bzip2Mark::Kind::End});
        }
    }
    return lastBit + 1;
}

}  // namespace korvalen
