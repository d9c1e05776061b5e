#include "Bzip2BlockWrapper.h"

#include "Bzip2MarkScanner.h"

#include <bzlib.h>

#include <array>
#include <cstring>
#include <stdexcept>

namespace korvalen {

namespace {

constexpr std::uint64_t kHeaderBits = 32;
constexpr int kCrcBits = 32;
constexpr std::uint64_t kEndBits = Bzip2MarkScanner::kMagicBits + kCrcBits;

struct LeadBlock {
    QByteArray bits;  // left-aligned
    std::uint64_t bitCount = 0;
    std::uint32_t crc = 0;
    qsizetype plain = 0;
};

std::uint32_t rotateLeft1(std::uint32_t value) {
    return (value << 1) | (value >> 31);
}

// The block of a one-block stream: from the header to the end marker, which is found by trying the
// 0 to 7 bits of padding a stream can end with.
bool blockOf(const QByteArray& stream, LeadBlock& lead) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(stream.constData());
    const std::uint64_t bits = std::uint64_t(stream.size()) * 8;
    for (int padding = 0; padding <= 7; ++padding) {
        const std::uint64_t end = bits - static_cast<std::uint64_t>(padding);
        if (Bzip2BlockWrapper::readBits(bytes, end, padding) == 0 &&
            Bzip2BlockWrapper::readBits(bytes, end - kEndBits, Bzip2MarkScanner::kMagicBits) ==
                Bzip2MarkScanner::kEndMagic) {
            lead.bitCount = end - kEndBits - kHeaderBits;
            lead.crc = static_cast<std::uint32_t>(
                Bzip2BlockWrapper::readBits(bytes, kHeaderBits + Bzip2MarkScanner::kMagicBits, kCrcBits));
            lead.bits = stream.mid(4);
            return true;
        }
    }
    return false;
}

// One lead block for each length modulo 8, made by libbz2 itself from a few bytes: the lengths
// of such tiny blocks differ with their contents, and short repetitions of a few letters give
// all eight remainders.
std::array<LeadBlock, 8> makeLeadBlocks() {
    std::array<LeadBlock, 8> leads{};
    int found = 0;
    for (const char* pattern : {"a", "ab", "abc", "abcd", "ba"}) {
        for (int repeat = 1; repeat <= 64 && found < 8; ++repeat) {
            const QByteArray plain = QByteArray(pattern).repeated(repeat);
            QByteArray stream(plain.size() + 600, Qt::Uninitialized);
            auto size = static_cast<unsigned int>(stream.size());
            if (BZ2_bzBuffToBuffCompress(stream.data(), &size, const_cast<char*>(plain.constData()),
                                         static_cast<unsigned int>(plain.size()), 9, 0, 0) != BZ_OK) {
                continue;
            }
            stream.truncate(size);
            LeadBlock lead;
            if (!blockOf(stream, lead)) {
                continue;
            }
            lead.plain = plain.size();
            LeadBlock& slot = leads[lead.bitCount % 8];
            if (slot.bitCount == 0) {
                slot = lead;
                ++found;
            }
        }
    }
    if (found < 8) {
        throw std::logic_error("libbz2 made no lead block for some length");
    }
    return leads;
}

const LeadBlock& leadFor(std::uint64_t cutBits) {
    static const std::array<LeadBlock, 8> leads = makeLeadBlocks();
    // kHeaderBits + lead + cut must be a whole number of bytes.
    return leads[(8 - cutBits % 8) % 8];
}

inline std::uint64_t loadBigEndian(const unsigned char* at) {
    std::uint64_t value;
    std::memcpy(&value, at, sizeof value);
    return __builtin_bswap64(value);
}

inline void storeBigEndian(unsigned char* at, std::uint64_t value) {
    value = __builtin_bswap64(value);
    std::memcpy(at, &value, sizeof value);
}

// Writes count bytes to to, each made of the 8 bits from bit shift (1 to 7) of from[k] on.
// Reads from[0] to from[count].
void shiftBytes(unsigned char* to, const unsigned char* from, qsizetype count, int shift) {
    qsizetype k = 0;
    for (; k + 8 < count; k += 8) {
        storeBigEndian(to + k, (loadBigEndian(from + k) << shift) | (from[k + 8] >> (8 - shift)));
    }
    for (; k < count; ++k) {
        to[k] = static_cast<unsigned char>((from[k] << shift) | (from[k + 1] >> (8 - shift)));
    }
}

}  // namespace

std::uint64_t Bzip2BlockWrapper::readBits(const unsigned char* bytes, std::uint64_t first, int count) {
    std::uint64_t value = 0;
    for (std::uint64_t bit = first; bit < first + static_cast<std::uint64_t>(count); ++bit) {
        value = (value << 1) | ((bytes[bit >> 3] >> (7 - (bit & 7))) & 1u);
    }
    return value;
}

Bzip2BlockWrapper::Wrapped Bzip2BlockWrapper::wrap(char level, const unsigned char* bytes,
                                                   std::uint64_t firstBit, std::uint64_t endBit,
                                                   QByteArray buffer) {
    Q_ASSERT(endBit >= firstBit + kMinBlockBits);
    const std::uint64_t cutBits = endBit - firstBit;
    const LeadBlock& lead = leadFor(cutBits);
    const std::uint64_t bodyBits = lead.bitCount + cutBits;
    Q_ASSERT((kHeaderBits + bodyBits) % 8 == 0);

    Wrapped wrapped;
    wrapped.blockCrc =
        static_cast<std::uint32_t>(readBits(bytes, firstBit + Bzip2MarkScanner::kMagicBits, kCrcBits));
    wrapped.leadPlain = lead.plain;
    wrapped.blockEnd = static_cast<qsizetype>((kHeaderBits + bodyBits) / 8);
    // Every byte is written below, so the buffer needs no clearing.
    wrapped.bytes = std::move(buffer);
    wrapped.bytes.resize(wrapped.blockEnd + kEndMarkerBytes);
    auto* out = reinterpret_cast<unsigned char*>(wrapped.bytes.data());
    out[0] = 'B';
    out[1] = 'Z';
    out[2] = 'h';
    out[3] = static_cast<unsigned char>(level);

    // The lead's whole bytes, then its last few bits at the top of the next byte.
    const auto leadWhole = static_cast<qsizetype>(lead.bitCount / 8);
    std::memcpy(out + 4, lead.bits.constData(), static_cast<std::size_t>(leadWhole));
    const int leadSpare = static_cast<int>(lead.bitCount % 8);
    unsigned char* to = out + 4 + leadWhole;
    std::uint64_t from = firstBit;
    std::uint64_t left = cutBits;
    if (leadSpare > 0) {
        const int fill = 8 - leadSpare;
        const auto leadTop = static_cast<unsigned>(static_cast<unsigned char>(lead.bits.at(leadWhole)));
        *to++ = static_cast<unsigned char>((leadTop & (0xFFu << fill)) | readBits(bytes, from, fill));
        from += static_cast<std::uint64_t>(fill);
        left -= static_cast<std::uint64_t>(fill);
    }
    // The rest of the cut is whole bytes in the wrapped stream.
    const auto whole = static_cast<qsizetype>(left / 8);
    const unsigned char* source = bytes + from / 8;
    const int shift = static_cast<int>(from % 8);
    if (shift == 0) {
        std::memcpy(to, source, static_cast<std::size_t>(whole));
    } else {
        shiftBytes(to, source, whole, shift);
    }
    to += whole;
    Q_ASSERT(to == out + wrapped.blockEnd);

    const std::uint32_t combined = rotateLeft1(rotateLeft1(0) ^ lead.crc) ^ wrapped.blockCrc;
    storeBigEndian(to, (Bzip2MarkScanner::kEndMagic << 16) | (combined >> 16));
    to[8] = static_cast<unsigned char>(combined >> 8);
    to[9] = static_cast<unsigned char>(combined);
    return wrapped;
}

}  // namespace korvalen
