#include "CraftedBlock.h"

#include <algorithm>
#include <numeric>
#include <random>
#include <stdexcept>
#include <vector>

namespace korvalen::test {

namespace {

class BitWriter {
public:
    void put(std::uint64_t value, int count) {
        for (int i = count - 1; i >= 0; --i) {
            spare_ = static_cast<unsigned>((spare_ << 1) | ((value >> i) & 1u));
            if (++spareCount_ == 8) {
                bytes_.append(static_cast<char>(spare_));
                spare_ = 0;
                spareCount_ = 0;
            }
        }
    }
    std::uint64_t bits() const {
        return std::uint64_t(bytes_.size()) * 8 + static_cast<std::uint64_t>(spareCount_);
    }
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

// bzip2's CRC-32: polynomial 0x04C11DB7, most significant bit first.
std::uint32_t blockCrc(const QByteArray& bytes) {
    std::uint32_t crc = 0xFFFFFFFFu;
    for (const char c : bytes) {
        crc ^= static_cast<std::uint32_t>(static_cast<unsigned char>(c)) << 24;
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
        }
    }
    return ~crc;
}

// A coding table is, per symbol, steps "10" (+1) and "11" (-1) from the last symbol's code length,
// then "0". Read that way, the 48 bits of a magic give the lengths of the first few symbols, and
// perhaps the first bit of one more step.
struct MagicAsTable {
    std::vector<int> lengths;
    int current = 0;
    bool stepPending = false;
};

MagicAsTable readAsTable(std::uint64_t magic, int start) {
    MagicAsTable table;
    table.current = start;
    for (int bit = 47; bit >= 0; --bit) {
        const bool one = (magic >> bit) & 1u;
        if (table.stepPending) {
            table.current += one ? -1 : 1;
            table.stepPending = false;
            if (table.current < 1 || table.current > 20) {
                throw std::logic_error("the magic's steps leave the code lengths bzip2 allows");
            }
        } else if (one) {
            table.stepPending = true;
        } else {
            table.lengths.push_back(table.current);
        }
    }
    return table;
}

void pathTo(BitWriter& out, int& current, int length) {
    for (; current < length; ++current) {
        out.put(0b10, 2);
    }
    for (; current > length; --current) {
        out.put(0b11, 2);
    }
    out.put(0, 1);
}

}  // namespace

CraftedStream streamWithFalseMarks(std::uint64_t magic, int marks, std::uint32_t seed) {
    // Each planted magic spells the code lengths of about twenty symbols, and one symbol of length 10
    // stands between two of them, so that each begins from the same length.
    const MagicAsTable spelt = readAsTable(magic, 10);
    const int perMark = static_cast<int>(spelt.lengths.size()) + 1;
    const int letters = std::max(24, perMark * marks + 4);
    if (letters > 250) {
        throw std::logic_error("too many marks for one block");
    }
    const int alphabet = letters + 2;  // RUNA, RUNB, the move-to-front places 1 to letters-1, end
    constexpr int kSize = 3000;
    CraftedStream crafted;

    // The letters are the byte values from 3 on; no runs of four, so that bzip2's first run-length
    // step leaves the bytes as they are.
    std::mt19937 random(seed);
    QByteArray& plain = crafted.plain;
    while (plain.size() < kSize) {
        const auto c = static_cast<char>(3 + random() % static_cast<unsigned>(letters));
        const qsizetype n = plain.size();
        if (n >= 3 && plain[n - 1] == c && plain[n - 2] == c && plain[n - 3] == c) {
            continue;
        }
        plain.append(c);
    }
    const auto letterOf = [](char c) { return static_cast<unsigned char>(c) - 3; };

    // Burrows-Wheeler transform of the rotations.
    std::vector<int> order(kSize);
    std::iota(order.begin(), order.end(), 0);
    std::sort(order.begin(), order.end(), [&](int a, int b) {
        for (int k = 0; k < kSize; ++k) {
            const auto x = static_cast<unsigned char>(plain[(a + k) % kSize]);
            const auto y = static_cast<unsigned char>(plain[(b + k) % kSize]);
            if (x != y) {
                return x < y;
            }
        }
        return false;
    });
    const auto origin = static_cast<std::uint64_t>(std::find(order.begin(), order.end(), 0) - order.begin());

    // Move to front, runs of the front symbol as RUNA/RUNB digits, then the end symbol.
    std::vector<int> symbols;
    std::vector<int> front(static_cast<std::size_t>(letters));
    std::iota(front.begin(), front.end(), 0);
    int zeros = 0;
    const auto flushZeros = [&] {
        if (zeros == 0) {
            return;
        }
        --zeros;
        for (;;) {
            symbols.push_back(zeros & 1);
            if (zeros < 2) {
                break;
            }
            zeros = (zeros - 2) / 2;
        }
        zeros = 0;
    };
    for (const int index : order) {
        const int letter = letterOf(plain[(index + kSize - 1) % kSize]);
        const auto at = std::find(front.begin(), front.end(), letter);
        if (at == front.begin()) {
            ++zeros;
            continue;
        }
        flushZeros();
        symbols.push_back(static_cast<int>(at - front.begin()) + 1);
        std::rotate(front.begin(), at, at + 1);
    }
    flushZeros();
    symbols.push_back(alphabet - 1);

    // Code lengths: 10, then for each mark the lengths it spells and a 10, then one length for the
    // rest that keeps the code a prefix code.
    std::vector<int> lengths{10};
    for (int mark = 0; mark < marks; ++mark) {
        lengths.insert(lengths.end(), spelt.lengths.begin(), spelt.lengths.end());
        lengths.push_back(10);
    }
    double used = 0;
    for (const int length : lengths) {
        used += 1.0 / (1 << length);
    }
    const int restCount = alphabet - static_cast<int>(lengths.size());
    int rest = 1;
    while (rest < 20 && used + restCount / double(1 << rest) > 1.0) {
        ++rest;
    }
    lengths.resize(static_cast<std::size_t>(alphabet), rest);
    std::vector<std::uint32_t> codes(static_cast<std::size_t>(alphabet));
    std::uint32_t next = 0;
    for (int length = 1; length <= 20; ++length) {
        for (int s = 0; s < alphabet; ++s) {
            if (lengths[s] == length) {
                codes[s] = next++;
            }
        }
        next <<= 1;
    }

    BitWriter out;
    out.put(0x425A6839, 32);  // "BZh9"
    out.put(0x314159265359ull, 48);
    const std::uint32_t crc = blockCrc(plain);
    out.put(crc, 32);
    out.put(0, 1);  // not randomised
    out.put(origin, 24);
    bool inUse[256] = {};
    for (int letter = 0; letter < letters; ++letter) {
        inUse[3 + letter] = true;
    }
    for (int group = 0; group < 16; ++group) {
        out.put(std::any_of(inUse + 16 * group, inUse + 16 * group + 16, [](bool b) { return b; }) ? 1 : 0,
                1);
    }
    for (int group = 0; group < 16; ++group) {
        if (std::any_of(inUse + 16 * group, inUse + 16 * group + 16, [](bool b) { return b; })) {
            for (int i = 0; i < 16; ++i) {
                out.put(inUse[16 * group + i] ? 1 : 0, 1);
            }
        }
    }
    out.put(2, 3);  // two coding tables, both the same
    const auto selectors = static_cast<int>((symbols.size() + 49) / 50);
    out.put(static_cast<std::uint64_t>(selectors), 15);
    for (int i = 0; i < selectors; ++i) {
        out.put(0, 1);  // every group of 50 symbols uses table 0
    }
    for (int table = 0; table < 2; ++table) {
        out.put(static_cast<std::uint64_t>(lengths[0]), 5);
        int current = lengths[0];
        pathTo(out, current, lengths[0]);
        int s = 1;
        for (int mark = 0; table == 0 && mark < marks; ++mark) {
            crafted.falseMarks.push_back(out.bits());
            out.put(magic, 48);
            current = spelt.current;
            s += static_cast<int>(spelt.lengths.size());
            if (spelt.stepPending) {
                // Finish the step the magic began, then on to the 10 between two marks.
                const bool down = current > 10 || current == 20;
                out.put(down ? 1 : 0, 1);
                current += down ? -1 : 1;
            }
            pathTo(out, current, lengths[s++]);
        }
        for (; s < alphabet; ++s) {
            pathTo(out, current, lengths[s]);
        }
    }
    for (const int symbol : symbols) {
        out.put(codes[symbol], lengths[symbol]);
    }
    out.put(0x177245385090ull, 48);
    out.put(crc, 32);
    crafted.stream = out.finish();
    return crafted;
}

}  // namespace korvalen::test
