#include "Bzip2BlockWrapper.h"

#include "Bzip2MarkScanner.h"

#include <bzlib.h>

#include <algorithm>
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

// Writes a wrapped stream page by page.
class PageWriter {
public:
    PageWriter(Bzip2BlockWrapper::Wrapped& wrapped, qsizetype pageBytes,
               const Bzip2BlockWrapper::PageSource& newPage)
        : wrapped_(wrapped), pageBytes_(pageBytes), newPage_(newPage) {}

    // Room for up to want bytes in the current page, got of which the caller fills.
    unsigned char* room(qsizetype want, qsizetype& got) {
        if (wrapped_.pages.empty() || inPage_ == wrapped_.pages.back().size()) {
            QByteArray page = newPage_();
            page.resize(std::min(pageBytes_, wrapped_.size - written_));
            wrapped_.pages.push_back(std::move(page));
            inPage_ = 0;
        }
        QByteArray& page = wrapped_.pages.back();
        got = std::min(want, page.size() - inPage_);
        unsigned char* at = reinterpret_cast<unsigned char*>(page.data()) + inPage_;
        inPage_ += got;
        written_ += got;
        return at;
    }

    void put(const unsigned char* bytes, qsizetype count) {
        while (count > 0) {
            qsizetype got = 0;
            unsigned char* to = room(count, got);
            std::memcpy(to, bytes, static_cast<std::size_t>(got));
            bytes += got;
            count -= got;
        }
    }

    qsizetype written() const { return written_; }

private:
    Bzip2BlockWrapper::Wrapped& wrapped_;
    const qsizetype pageBytes_;
    const Bzip2BlockWrapper::PageSource& newPage_;
    qsizetype inPage_ = 0;
    qsizetype written_ = 0;
};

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
                                                   qsizetype pageBytes, const PageSource& newPage) {
    if (endBit < firstBit + kMinBlockBits) {
        // The lengths come from marks found in outside bytes: a caller that let a shorter cut
        // through must get an error, never a wrap that reads before its bits.
        throw std::length_error("a cut shorter than any block cannot be wrapped");
    }
    const std::uint64_t cutBits = endBit - firstBit;
    const LeadBlock& lead = leadFor(cutBits);
    const std::uint64_t bodyBits = lead.bitCount + cutBits;
    Q_ASSERT((kHeaderBits + bodyBits) % 8 == 0);

    Wrapped wrapped;
    wrapped.blockCrc =
        static_cast<std::uint32_t>(readBits(bytes, firstBit + Bzip2MarkScanner::kMagicBits, kCrcBits));
    wrapped.leadPlain = lead.plain;
    wrapped.cutBit = kHeaderBits + lead.bitCount;
    wrapped.blockEnd = static_cast<qsizetype>((kHeaderBits + bodyBits) / 8);
    wrapped.size = wrapped.blockEnd + kEndMarkerBytes;
    PageWriter out(wrapped, pageBytes, newPage);

    const unsigned char header[] = {'B', 'Z', 'h', static_cast<unsigned char>(level)};
    out.put(header, sizeof header);
    // The lead's whole bytes, then its last few bits at the top of the next byte.
    const auto leadWhole = static_cast<qsizetype>(lead.bitCount / 8);
    out.put(reinterpret_cast<const unsigned char*>(lead.bits.constData()), leadWhole);
    const int leadSpare = static_cast<int>(lead.bitCount % 8);
    std::uint64_t from = firstBit;
    std::uint64_t left = cutBits;
    if (leadSpare > 0) {
        const int fill = 8 - leadSpare;
        const auto leadTop = static_cast<unsigned>(static_cast<unsigned char>(lead.bits.at(leadWhole)));
        const auto joint =
            static_cast<unsigned char>((leadTop & (0xFFu << fill)) | readBits(bytes, from, fill));
        out.put(&joint, 1);
        from += static_cast<std::uint64_t>(fill);
        left -= static_cast<std::uint64_t>(fill);
    }
    // The rest of the cut is whole bytes in the wrapped stream.
    auto whole = static_cast<qsizetype>(left / 8);
    const unsigned char* source = bytes + from / 8;
    const int shift = static_cast<int>(from % 8);
    while (whole > 0) {
        qsizetype got = 0;
        unsigned char* to = out.room(whole, got);
        if (shift == 0) {
            std::memcpy(to, source, static_cast<std::size_t>(got));
        } else {
            shiftBytes(to, source, got, shift);
        }
        source += got;
        whole -= got;
    }
    Q_ASSERT(out.written() == wrapped.blockEnd);

    const std::uint32_t combined = rotateLeft1(rotateLeft1(0) ^ lead.crc) ^ wrapped.blockCrc;
    unsigned char marker[kEndMarkerBytes];
    storeBigEndian(marker, (Bzip2MarkScanner::kEndMagic << 16) | (combined >> 16));
    marker[8] = static_cast<unsigned char>(combined >> 8);
    marker[9] = static_cast<unsigned char>(combined);
    out.put(marker, sizeof marker);
    return wrapped;
}

}  // namespace korvalen
