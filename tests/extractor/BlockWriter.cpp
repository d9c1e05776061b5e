/*
 * Builds bzip2 streams from fields a test can alter one at a time, so that blocks no encoder
 * produces can be written too. Text goes through the rotation sort to a last column and origin,
 * then becomes move-to-front symbols, code lengths and selectors in a BlockFields; writeStream
 * turns those fields into bits. Between the two a caller may change any field, and the writer puts
 * it down as it stands instead of correcting it. Only soundBlock fills in the CRC; the other two
 * builders leave that to the caller.
 */
#include "BlockWriter.h"

#include <algorithm>
#include <numeric>
#include <stdexcept>

namespace korvalen::test {

namespace {

class Bits {
public:
    // Writes the low count bits of value, highest first, and drops any bits above them. A count of
    // 0 writes nothing.
    void put(std::uint64_t value, int count) {
        for (int i = count - 1; i >= 0; --i) {
            spare_ = (spare_ << 1) | static_cast<unsigned>((value >> i) & 1u);
            if (++spareCount_ == 8) {
                bytes_.append(static_cast<char>(spare_));
                spare_ = 0;
                spareCount_ = 0;
            }
        }
    }
    std::uint64_t count() const {
        return std::uint64_t(bytes_.size()) * 8 + static_cast<std::uint64_t>(spareCount_);
    }
    // Pads the last byte with zero bits. The padding is counted too, so a bit position has to be
    // taken from count() before this call.
    QByteArray finish() {
        if (spareCount_ > 0) {
            put(0, 8 - spareCount_);
        }
        return bytes_;
    }

private:
    QByteArray bytes_;
    unsigned spare_ = 0;
    int spareCount_ = 0;
};

// bzip2's first step: four equal bytes, then how many more of them follow (0 to 251 here).
QByteArray firstRunLengthStep(const QByteArray& plain) {
    QByteArray out;
    for (qsizetype i = 0; i < plain.size();) {
        qsizetype run = 1;
        // The cap of 255 is four bytes plus a count of 251: a run of 300 becomes four bytes and
        // 251, then four bytes and 41. A run of exactly four still gets a count, of zero.
        while (i + run < plain.size() && plain[i + run] == plain[i] && run < 255) {
            ++run;
        }
        if (run >= 4) {
            out.append(QByteArray(4, plain[i]));
            out.append(static_cast<char>(run - 4));
        } else {
            out.append(QByteArray(run, plain[i]));
        }
        i += run;
    }
    return out;
}

}  // namespace

// The CRC takes the highest bit of each byte first, unlike zlib's crc32, so the two are not
// interchangeable. Empty input gives 0.
std::uint32_t bzip2Crc(const QByteArray& bytes) {
    std::uint32_t crc = 0xFFFFFFFFu;
    for (const char c : bytes) {
        crc ^= static_cast<std::uint32_t>(static_cast<unsigned char>(c)) << 24;
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
        }
    }
    return ~crc;
}

// Move-to-front coding with runs of position 0 counted. The list starts in the order of used,
// which has to be ascending because a decoder rebuilds it from the symbol map.
std::vector<int> symbolsOf(const QByteArray& lastColumn, const std::vector<std::uint8_t>& used) {
    std::vector<int> symbols;
    std::vector<std::uint8_t> front = used;
    std::uint32_t zeros = 0;
    const auto flushZeros = [&] {
        // Bijective base 2, least significant digit first: RUNA is 1, RUNB 2.
        while (zeros > 0) {
            // Five zeros: 4 gives RUNA and leaves 2, then 1 gives RUNB and leaves 0; read back,
            // 1*1 + 2*2 = 5.
            --zeros;
            symbols.push_back(static_cast<int>(zeros & 1));
            zeros >>= 1;
        }
    };
    for (const char c : lastColumn) {
        const auto at = std::find(front.begin(), front.end(), static_cast<std::uint8_t>(c));
        if (at == front.end()) {
            throw std::logic_error("a byte outside the symbol map");
        }
        if (at == front.begin()) {
            ++zeros;
            continue;
        }
        flushZeros();
        // Symbols 0 and 1 are the run digits, so position p becomes p + 1. With three bytes in
        // use, positions 1 and 2 are symbols 2 and 3, and 4 ends the block.
        symbols.push_back(static_cast<int>(at - front.begin()) + 1);
        std::rotate(front.begin(), at, at + 1);
    }
    flushZeros();
    symbols.push_back(static_cast<int>(used.size()) + 1);
    return symbols;
}

BlockFields blockOfTransformed(const QByteArray& lastColumn, std::uint32_t origin) {
    BlockFields fields;
    fields.origin = origin;
    std::vector<bool> seen(256);
    for (const char c : lastColumn) {
        seen[static_cast<unsigned char>(c)] = true;
    }
    for (int b = 0; b < 256; ++b) {
        if (seen[b]) {
            fields.used.push_back(static_cast<std::uint8_t>(b));
        }
    }
    // An empty column still needs a byte in the map; its only symbol is then the end of block.
    if (fields.used.empty()) {
        fields.used.push_back('a');
    }
    fields.symbols = symbolsOf(lastColumn, fields.used);
    const int alphabet = static_cast<int>(fields.used.size()) + 2;
    // One length for all symbols, the smallest that fits: three bytes in use make 5 symbols and
    // 3-bit codes, leaving 101 to 111 as no code.
    int length = 1;
    while ((1 << length) < alphabet) {
        ++length;
    }
    // Two equal tables, the fewest the format allows, though every selector names the first.
    fields.lengths.assign(2, std::vector<int>(static_cast<std::size_t>(alphabet), length));
    fields.selectors.assign((fields.symbols.size() + 49) / 50, 0);
    return fields;
}

BlockFields soundBlock(const QByteArray& plain) {
    BlockFields fields = blockOfText(firstRunLengthStep(plain));
    // The CRC covers the plain bytes, before the run-length step.
    fields.crc = bzip2Crc(plain);
    return fields;
}

// Takes text as already run-length coded and sorts its rotations, comparing bytes as unsigned.
// "cab" sorts to abc, bca, cab: the last column is "cab" and the origin 2, the row of the
// unrotated text. Long repeats are slow, as a comparison may walk the whole text.
BlockFields blockOfText(const QByteArray& text) {
    const auto n = static_cast<int>(text.size());
    std::vector<int> order(static_cast<std::size_t>(n));
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&](int a, int b) {
        for (int k = 0; k < n; ++k) {
            const auto x = static_cast<unsigned char>(text[(a + k) % n]);
            const auto y = static_cast<unsigned char>(text[(b + k) % n]);
            if (x != y) {
                return x < y;
            }
        }
        return false;
    });
    QByteArray last;
    std::uint32_t origin = 0;
    for (int row = 0; row < n; ++row) {
        last.append(text[(order[static_cast<std::size_t>(row)] + n - 1) % n]);
        if (order[static_cast<std::size_t>(row)] == 0) {
            origin = static_cast<std::uint32_t>(row);
        }
    }
    return blockOfTransformed(last, origin);
}

namespace {

// The block's magic and bits; returns where its bits after the magic begin.
std::uint64_t writeBlock(Bits& out, const BlockFields& fields) {
    out.put(0x314159265359ull, 48);
    const std::uint64_t blockBit = out.count();
    out.put(fields.crc, 32);
    out.put(fields.randomised ? 1 : 0, 1);
    out.put(fields.origin, 24);
    bool inUse[256] = {};
    for (const std::uint8_t b : fields.used) {
        inUse[b] = true;
    }
    for (int range = 0; range < 16; ++range) {
        out.put(std::any_of(inUse + 16 * range, inUse + 16 * range + 16, [](bool b) { return b; }) ? 1 : 0,
                1);
    }
    for (int range = 0; range < 16; ++range) {
        if (std::any_of(inUse + 16 * range, inUse + 16 * range + 16, [](bool b) { return b; })) {
            for (int i = 0; i < 16; ++i) {
                out.put(inUse[16 * range + i] ? 1 : 0, 1);
            }
        }
    }
    out.put(static_cast<std::uint64_t>(fields.groups), 3);
    // selectorCount, when set, makes the declared count differ from the selectors written.
    out.put(fields.selectorCount.value_or(static_cast<std::uint32_t>(fields.selectors.size())), 15);
    // Eight entries whatever fields.groups says, so a selector past the block's tables can still
    // be written. Selectors 0, 2, 2 come out as 0, 110, 0.
    std::vector<int> tables(8);
    std::iota(tables.begin(), tables.end(), 0);
    for (const int selector : fields.selectors) {
        const auto at = std::find(tables.begin(), tables.end(), selector);
        const auto rank = at - tables.begin();
        for (qsizetype i = 0; i < rank; ++i) {
            out.put(1, 1);
        }
        out.put(0, 1);
        std::rotate(tables.begin(), at, at + 1);
    }
    // Writes as many tables as lengths holds, even if groups declares another number. Lengths 3,
    // 5, 4 become 00011, then 0, 10 10 0 and 11 0.
    for (const std::vector<int>& lengths : fields.lengths) {
        int current = lengths.empty() ? 1 : lengths[0];
        out.put(static_cast<std::uint64_t>(current), 5);
        for (const int length : lengths) {
            for (; current < length; ++current) {
                out.put(0b10, 2);
            }
            for (; current > length; --current) {
                out.put(0b11, 2);
            }
            out.put(0, 1);
        }
    }
    // Canonical codes of each table: by length, then by symbol.
    std::vector<std::vector<std::uint32_t>> codes;
    for (const std::vector<int>& lengths : fields.lengths) {
        std::vector<std::uint32_t> table(lengths.size());
        // Lengths 2, 1, 2 give codes 10, 0 and 11. An overfull table is not refused: its codes
        // outgrow their length and put() cuts them.
        std::uint32_t next = 0;
        for (int length = 1; length <= 20; ++length) {
            for (std::size_t s = 0; s < lengths.size(); ++s) {
                if (lengths[s] == length) {
                    table[s] = next++;
                }
            }
            next <<= 1;
        }
        codes.push_back(std::move(table));
    }
    for (std::size_t i = 0; i < fields.symbols.size(); ++i) {
        const std::size_t group = i / 50;
        // A selector that names no table is for the decoder to refuse; its symbols take table 0's codes.
        auto table = static_cast<std::size_t>(group < fields.selectors.size() ? fields.selectors[group] : 0);
        if (table >= fields.lengths.size()) {
            table = 0;
        }
        const auto symbol = static_cast<std::size_t>(fields.symbols[i]);
        out.put(codes.at(table).at(symbol), fields.lengths.at(table).at(symbol));
    }
    // Raw bits follow the symbols, for sequences that no symbol can express.
    for (const auto& [value, count] : fields.rawBits) {
        out.put(value, count);
    }
    return blockBit;
}

}  // namespace

WrittenStream writeStream(const BlockFields& fields, int level) {
    Bits out;
    out.put(0x425A6830u + static_cast<unsigned>(level), 32);
    WrittenStream written;
    written.blockBit = writeBlock(out, fields);
    // Taken before the end marker, so it is the bit just past the block.
    written.endBit = out.count();
    out.put(0x177245385090ull, 48);
    // With a single block the combined CRC equals the block's own.
    out.put(fields.crc, 32);
    written.stream = out.finish();
    return written;
}

QByteArray writeStream(const std::vector<BlockFields>& blocks, int level) {
    Bits out;
    out.put(0x425A6830u + static_cast<unsigned>(level), 32);
    std::uint32_t combined = 0;
    for (const BlockFields& fields : blocks) {
        writeBlock(out, fields);
        // Rotating before each XOR makes the result depend on block order.
        combined = ((combined << 1) | (combined >> 31)) ^ fields.crc;
    }
    out.put(0x177245385090ull, 48);
    out.put(combined, 32);
    return out.finish();
}

}  // namespace korvalen::test
