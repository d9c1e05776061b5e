#include "Bzip2Splicer.h"

#include <algorithm>
#include <cstring>

namespace korvalen {

namespace {

constexpr std::uint64_t kBlockMagic = 0x314159265359ull;
constexpr std::uint64_t kEndMagic = 0x177245385090ull;
constexpr int kMagicBits = 48;
constexpr int kCrcBits = 32;
constexpr std::uint64_t kHeaderBits = 32;
constexpr std::uint64_t kEndBits = kMagicBits + kCrcBits;

// The end marker is found by trying the 0 to 7 bits of padding a stream can end with. Only one can
// fit: were the 48-bit end magic equal to itself shifted by 1 to 7 bits where the two overlap, two
// paddings could both read as a marker.
constexpr bool matchesItselfShifted(std::uint64_t magic, int shift) {
    const std::uint64_t mask = (std::uint64_t{1} << (kMagicBits - shift)) - 1;
    return ((magic >> shift) & mask) == (magic & mask);
}
constexpr bool endMagicIsUnambiguous() {
    for (int shift = 1; shift <= 7; ++shift) {
        if (matchesItselfShifted(kEndMagic, shift)) {
            return false;
        }
    }
    return true;
}
static_assert(endMagicIsUnambiguous());

std::uint64_t readBits(const unsigned char* bytes, std::uint64_t first, int count) {
    std::uint64_t value = 0;
    for (std::uint64_t bit = first; bit < first + static_cast<std::uint64_t>(count); ++bit) {
        value = (value << 1) | ((bytes[bit >> 3] >> (7 - (bit & 7))) & 1u);
    }
    return value;
}

std::uint32_t rotateLeft1(std::uint32_t value) {
    return (value << 1) | (value >> 31);
}

}  // namespace

Bzip2Splicer::Bzip2Splicer() : bytes_("BZh9") {}

void Bzip2Splicer::append(const char* stream, std::size_t size) {
    if (finished_) {
        throw SpliceError("bzip2 splice: block appended after the end of the stream");
    }
    const auto* bytes = reinterpret_cast<const unsigned char*>(stream);
    const std::uint64_t bits = std::uint64_t{size} * 8;
    if (size < 4 || std::memcmp(stream, "BZh9", 4) != 0) {
        throw SpliceError("bzip2 splice: not a level-9 bzip2 stream");
    }
    if (bits < kHeaderBits + kEndBits + kEndBits || readBits(bytes, kHeaderBits, kMagicBits) != kBlockMagic) {
        throw SpliceError("bzip2 splice: the stream holds no block");
    }
    const auto blockCrc = static_cast<std::uint32_t>(readBits(bytes, kHeaderBits + kMagicBits, kCrcBits));

    // The block ends where the end marker begins. With one block the combined CRC after the end
    // magic is the block's own; with more it would differ (bar a 1 in 2^32 chance).
    std::uint64_t blockEnd = 0;
    for (int padding = 0; padding <= 7; ++padding) {
        const std::uint64_t end = bits - static_cast<std::uint64_t>(padding);
        if (readBits(bytes, end, padding) == 0 && readBits(bytes, end - kEndBits, kMagicBits) == kEndMagic &&
            readBits(bytes, end - kCrcBits, kCrcBits) == blockCrc) {
            blockEnd = end - kEndBits;
            break;
        }
    }
    if (blockEnd <= kHeaderBits + kMagicBits + kCrcBits) {
        throw SpliceError("bzip2 splice: the stream does not end after exactly one block");
    }
    putStreamBits(bytes, kHeaderBits, blockEnd - kHeaderBits);
    combinedCrc_ = rotateLeft1(combinedCrc_) ^ blockCrc;
    ++blocks_;
}

void Bzip2Splicer::finish() {
    if (finished_) {
        return;
    }
    putBits(kEndMagic, kMagicBits);
    putBits(combinedCrc_, kCrcBits);
    if (spareCount_ > 0) {
        bytes_.append(static_cast<char>(spare_));
        spare_ = 0;
        spareCount_ = 0;
    }
    finished_ = true;
}

QByteArray Bzip2Splicer::take() {
    QByteArray whole;
    whole.swap(bytes_);
    return whole;
}

void Bzip2Splicer::putBits(std::uint64_t value, int count) {
    for (int i = count - 1; i >= 0; --i) {
        spare_ |= static_cast<unsigned int>((value >> i) & 1u) << (7 - spareCount_);
        if (++spareCount_ == 8) {
            bytes_.append(static_cast<char>(spare_));
            spare_ = 0;
            spareCount_ = 0;
        }
    }
}

void Bzip2Splicer::putStreamBits(const unsigned char* bytes, std::uint64_t first, std::uint64_t count) {
    // Up to the source's next byte boundary bit by bit, then whole source bytes shifted into place
    // at once, then the last few bits.
    const std::uint64_t lead = std::min<std::uint64_t>((8 - first % 8) % 8, count);
    putBits(readBits(bytes, first, static_cast<int>(lead)), static_cast<int>(lead));
    first += lead;
    count -= lead;

    const std::uint64_t whole = count / 8;
    const unsigned char* from = bytes + first / 8;
    const qsizetype start = bytes_.size();
    bytes_.resize(start + static_cast<qsizetype>(whole));
    auto* to = reinterpret_cast<unsigned char*>(bytes_.data()) + start;
    if (spareCount_ == 0) {
        std::memcpy(to, from, whole);
    } else {
        const int shift = spareCount_;
        unsigned int spare = spare_;
        for (std::uint64_t i = 0; i < whole; ++i) {
            to[i] = static_cast<unsigned char>(spare | (from[i] >> shift));
            spare = (static_cast<unsigned int>(from[i]) << (8 - shift)) & 0xFFu;
        }
        spare_ = spare;
    }
    first += whole * 8;
    count -= whole * 8;

    putBits(readBits(bytes, first, static_cast<int>(count)), static_cast<int>(count));
}

}  // namespace korvalen
