// The block inflater against libbz2 on the same bits: blocks written by hand where no encoder goes,
// blocks libbz2 writes at several levels read in pieces of odd sizes, the same blocks cut short
// anywhere and damaged at chosen offsets, and one inflater reused from block to block.
#include <QByteArray>

#include <gtest/gtest.h>

#include <bzlib.h>

#include <cstring>
#include <functional>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "BlockWriter.h"
#include "Samples.h"
#include "update/bz2/Bzip2BlockInflater.h"
#include "update/bz2/Bzip2MarkScanner.h"

namespace korvalen::test {
namespace {

using Verdict = Bzip2BlockInflater::Verdict;

struct Outcome {
    bool ok = false;
    QByteArray bytes;
    bool read = false;      // the inflater: the block ended where it should, its bytes came out
    std::uint32_t crc = 0;  // and their CRC
};

// libbz2's stream decoder; ok when the stream ends.
Outcome byLibbz2(const QByteArray& stream) {
    Outcome outcome;
    bz_stream z{};
    EXPECT_EQ(BZ2_bzDecompressInit(&z, 0, 0), BZ_OK);
    QByteArray input = stream;
    z.next_in = input.data();
    z.avail_in = static_cast<unsigned>(input.size());
    QByteArray out(1 << 20, Qt::Uninitialized);
    for (;;) {
        z.next_out = out.data();
        z.avail_out = static_cast<unsigned>(out.size());
        const int code = BZ2_bzDecompress(&z);
        outcome.bytes.append(out.constData(), out.size() - static_cast<qsizetype>(z.avail_out));
        if (code == BZ_STREAM_END) {
            outcome.ok = true;
            break;
        }
        if (code != BZ_OK || (z.avail_in == 0 && z.avail_out != 0)) {
            break;
        }
    }
    BZ2_bzDecompressEnd(&z);
    return outcome;
}

// The inflater on the block bits [first, end) of a stream; ok when the block ends at end and is
// whole. Bytes are read in pieces of the given size.
Outcome byInflater(Bzip2BlockInflater& inflater, const QByteArray& stream, std::uint64_t first,
                   std::uint64_t end, int level, std::size_t piece = 65536) {
    Outcome outcome;
    const auto* bytes = reinterpret_cast<const unsigned char*>(stream.constData());
    if (inflater.decode(bytes, first, end, level) != Verdict::Ended || inflater.endedAt() != end) {
        return outcome;
    }
    std::vector<unsigned char> buffer(piece);
    while (const std::size_t got = inflater.read(buffer.data(), piece)) {
        outcome.bytes.append(reinterpret_cast<const char*>(buffer.data()), static_cast<qsizetype>(got));
    }
    outcome.ok = inflater.finish() == Verdict::Ended;
    outcome.read = true;
    outcome.crc = inflater.crc();
    return outcome;
}

void expectSame(const Outcome& ours, const Outcome& theirs, const std::string& what) {
    EXPECT_EQ(ours.ok, theirs.ok) << what;
    if (ours.ok && theirs.ok) {
        EXPECT_EQ(ours.bytes.size(), theirs.bytes.size()) << what;
        EXPECT_TRUE(ours.bytes == theirs.bytes) << what;
    }
}

struct EdgeBlock {
    const char* name;
    std::function<BlockFields()> make;
    int level = 9;
    bool libbz2Takes = true;  // what libbz2 says: the table states it, so that a row cannot go stale
};

void PrintTo(const EdgeBlock& row, std::ostream* out) {
    *out << row.name;
}

BlockFields withCrc(BlockFields fields, const QByteArray& plain) {
    fields.crc = bzip2Crc(plain);
    return fields;
}

BlockFields abc() {
    return withCrc(blockOfText("abc"), "abc");
}

const EdgeBlock kEdgeBlocks[] = {
    {"OneByte", [] { return soundBlock("k"); }},
    {"EveryByteValue",
     [] {
         QByteArray all;
         for (int b = 0; b < 256; ++b) {
             all.append(static_cast<char>(b));
         }
         return soundBlock(all + all);
     }},
    {"RunCountsZeroAndMost",
     [] { return withCrc(blockOfText(QByteArray("xxxx\0qqqq\xff", 10)), "xxxx" + QByteArray(259, 'q')); }},
    {"RunCountThenTheSameByte",
     [] { return withCrc(blockOfText(QByteArray("xxxx\x05xab", 8)), QByteArray(10, 'x') + "ab"); }},
    // libbz2 wants a count after four equal bytes even at the block's end.
    {"FourEqualBytesEndTheBlock", [] { return withCrc(blockOfText("abcdxxxx"), "abcdxxxx"); }, 9, false},
    // A repeated pattern: the permutation falls into cycles shorter than the block.
    {"RepeatedPattern", [] { return soundBlock(QByteArray("abc").repeated(301)); }},
    {"Randomised",
     [] {
         // Which bytes flip is libbz2's to say: the stored CRC is of the bytes as they stand.
         BlockFields fields = soundBlock(QByteArray("ab").repeated(700));
         fields.randomised = true;
         return fields;
     },
     9, false},
    {"SixTablesInTurn",
     [] {
         BlockFields fields = soundBlock(wordText(2000, 3));
         fields.groups = 6;
         fields.lengths.resize(6, fields.lengths[0]);
         for (std::size_t i = 0; i < fields.selectors.size(); ++i) {
             fields.selectors[i] = static_cast<int>(i * 5 % 6);
         }
         return fields;
     }},
    {"LongestCodes",
     [] {
         BlockFields fields = abc();
         fields.lengths[0].assign(fields.lengths[0].size(), 20);
         return fields;
     }},
    // More selectors than a block can use are read, and those past 18,002 dropped.
    {"SelectorsPastWhatABlockUses",
     [] {
         BlockFields fields = abc();
         fields.selectors.assign(18003, 0);
         return fields;
     }},
    {"MostSelectors",
     [] {
         BlockFields fields = abc();
         fields.selectors.assign(32767, 1);
         fields.selectors[0] = 0;
         return fields;
     }},
    {"MostBytesOfTheLevel", [] { return blockOfTransformed(QByteArray(100000, 'z'), 0); }, 1, false},
    {"MostBytesOfTheLevelAndItsCrc",
     [] {
         BlockFields fields = blockOfTransformed(QByteArray(100000, 'z'), 0);
         QByteArray plain;
         for (int i = 0; i < 20000; ++i) {
             plain += QByteArray(4 + 0x7A, 'z');
         }
         fields.crc = bzip2Crc(plain);
         return fields;
     },
     1},
    {"RunOverflowsTheLevel", [] { return blockOfTransformed(QByteArray(100001, 'z'), 0); }, 1, false},
    {"ByteOverflowsTheLevel", [] { return blockOfTransformed(QByteArray(100000, 'z') + "a", 0); }, 1, false},
    {"OriginAtTheEnd",
     [] {
         BlockFields fields = abc();
         fields.origin = 3;
         return fields;
     },
     9, false},
    {"OriginPastTheLevel",
     [] {
         BlockFields fields = abc();
         fields.origin = 900011;
         return fields;
     },
     9, false},
    {"NoBytes",
     [] {
         BlockFields fields = abc();
         fields.symbols = {static_cast<int>(fields.used.size()) + 1};
         return fields;
     },
     9, false},
    {"NoByteInUse",
     [] {
         BlockFields fields = abc();
         fields.used.clear();
         return fields;
     },
     9, false},
    {"OneTable",
     [] {
         BlockFields fields = abc();
         fields.groups = 1;
         return fields;
     },
     9, false},
    {"SevenTables",
     [] {
         BlockFields fields = abc();
         fields.groups = 7;
         fields.lengths.resize(7, fields.lengths[0]);
         return fields;
     },
     9, false},
    {"SelectorPastTheTables",
     [] {
         BlockFields fields = abc();
         fields.selectors = {2};
         return fields;
     },
     9, false},
    {"NoSelectors",
     [] {
         BlockFields fields = abc();
         fields.selectors.clear();
         return fields;
     },
     9, false},
    {"FewerSelectorsThanGroups",
     [] {
         BlockFields fields = withCrc(blockOfText(wordText(300, 4)), wordText(300, 4));
         fields.selectors.pop_back();
         return fields;
     },
     9, false},
    {"CodeLengthZero",
     [] {
         BlockFields fields = abc();
         fields.lengths[1][0] = 0;
         return fields;
     },
     9, false},
    {"CodeLength21",
     [] {
         BlockFields fields = abc();
         fields.lengths[1][2] = 21;
         return fields;
     },
     9, false},
    {"BitsThatAreNoCode",
     [] {
         BlockFields fields = abc();
         fields.symbols.pop_back();
         fields.rawBits = {{0b111, 3}, {0, 20}};
         return fields;
     },
     9, false},
    // Overfull: RUNA and RUNB take both codes of one bit, so only runs can be read and the block
    // runs past its level.
    {"OverfullTable",
     [] {
         BlockFields fields = abc();
         fields.lengths[0] = {1, 1, 2, 2, 2};
         fields.symbols = {};
         fields.rawBits = {{0, 32}};
         return fields;
     },
     9, false},
};

class InflaterEdgeBlocks : public ::testing::TestWithParam<EdgeBlock> {};

TEST_P(InflaterEdgeBlocks, AgreeWithLibbz2) {
    const EdgeBlock& row = GetParam();
    const WrittenStream written = writeStream(row.make(), row.level);
    const Outcome theirs = byLibbz2(written.stream);
    ASSERT_EQ(theirs.ok, row.libbz2Takes);
    Bzip2BlockInflater inflater;
    expectSame(byInflater(inflater, written.stream, written.blockBit, written.endBit, row.level), theirs,
               row.name);
}

INSTANTIATE_TEST_SUITE_P(Blocks, InflaterEdgeBlocks, ::testing::ValuesIn(kEdgeBlocks),
                         [](const auto& row) { return std::string(row.param.name); });

// A randomised block flips the bytes libbz2 flips: the same bytes come out once the stored CRC is
// that of libbz2's bytes.
TEST(InflaterRandomised, FlipsWhatLibbz2Flips) {
    BlockFields fields = soundBlock(wordText(3000, 5));
    fields.randomised = true;
    const Outcome flipped = byLibbz2(writeStream(fields).stream);
    ASSERT_FALSE(flipped.ok);
    ASSERT_EQ(flipped.bytes.size(), 3000);
    fields.crc = bzip2Crc(flipped.bytes);
    const WrittenStream written = writeStream(fields);
    const Outcome theirs = byLibbz2(written.stream);
    ASSERT_TRUE(theirs.ok);
    EXPECT_FALSE(theirs.bytes == wordText(3000, 5));
    Bzip2BlockInflater inflater;
    expectSame(byInflater(inflater, written.stream, written.blockBit, written.endBit, 9), theirs,
               "randomised");
}

// Streams of one block as libbz2 writes them.
struct RealBlock {
    const char* name;
    std::function<QByteArray()> plain;
    int level;
};

void PrintTo(const RealBlock& row, std::ostream* out) {
    *out << row.name;
}

QByteArray libbz2Stream(const QByteArray& plain, int level) {
    QByteArray packed(plain.size() + plain.size() / 100 + 600, Qt::Uninitialized);
    auto size = static_cast<unsigned int>(packed.size());
    EXPECT_EQ(BZ2_bzBuffToBuffCompress(packed.data(), &size, const_cast<char*>(plain.constData()),
                                       static_cast<unsigned int>(plain.size()), level, 0, 30),
              BZ_OK);
    packed.truncate(size);
    return packed;
}

// Where the first block's bits after its magic begin and end.
std::pair<std::uint64_t, std::uint64_t> firstBlock(const QByteArray& stream) {
    std::vector<Bzip2Mark> marks;
    Bzip2MarkScanner::scanSlowly(reinterpret_cast<const unsigned char*>(stream.constData()),
                                 static_cast<std::size_t>(stream.size()), 32, marks);
    EXPECT_GE(marks.size(), 2u);
    return {marks[0].bit + 48, marks[1].bit};
}

void setBits(QByteArray& bytes, std::uint64_t first, std::uint32_t value) {
    for (int i = 0; i < 32; ++i) {
        const std::uint64_t bit = first + static_cast<std::uint64_t>(i);
        const auto mask = static_cast<char>(0x80u >> (bit % 8));
        char& byte = bytes[static_cast<qsizetype>(bit / 8)];
        byte = static_cast<char>(((value >> (31 - i)) & 1u) ? (byte | mask) : (byte & ~mask));
    }
}

const RealBlock kRealBlocks[] = {
    {"TextLevel9", [] { return wordText(850000, 11); }, 9},
    {"NoiseLevel9", [] { return noise(890000, 12); }, 9},
    {"TextLevel1", [] { return wordText(99000, 13); }, 1},
    {"NoiseLevel3", [] { return noise(250000, 14); }, 3},
    {"LongRunsLevel9",
     [] { return QByteArray(3000000, 'r') + wordText(20000, 15) + QByteArray(2000000, '\0'); }, 9},
    {"PatternOfTheWholeBlockLevel9", [] { return QByteArray("abcdefg").repeated(128000); }, 9},
    {"PatternLevel5", [] { return QByteArray("0123456789abcdef").repeated(30000); }, 5},
    {"MixedLevel7",
     [] { return wordText(200000, 16) + noise(200000, 17) + QByteArray(300000, 'm') + wordText(100000, 18); },
     7},
    {"TwoBytes", [] { return QByteArray("zz"); }, 9},
};

class InflaterRealBlocks : public ::testing::TestWithParam<RealBlock> {};

TEST_P(InflaterRealBlocks, GiveTheBytesInPiecesOfAnySize) {
    const RealBlock& row = GetParam();
    const QByteArray plain = row.plain();
    const QByteArray stream = libbz2Stream(plain, row.level);
    const auto [first, end] = firstBlock(stream);
    Bzip2BlockInflater inflater;
    const Outcome whole = byInflater(inflater, stream, first, end, row.level);
    ASSERT_TRUE(whole.ok);
    EXPECT_TRUE(plain.startsWith(whole.bytes));
    EXPECT_GT(whole.bytes.size(), 0);
    for (const std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{255}, std::size_t{4099}}) {
        if (piece < 255 && whole.bytes.size() > 2000000) {
            continue;  // a byte at a time through megabytes proves nothing more than through thousands
        }
        const Outcome pieces = byInflater(inflater, stream, first, end, row.level, piece);
        EXPECT_TRUE(pieces.ok) << piece;
        EXPECT_TRUE(pieces.bytes == whole.bytes) << piece;
    }
}

// A sound block cut anywhere needs the bits after the cut.
TEST_P(InflaterRealBlocks, CutAnywhereWantMoreBits) {
    const RealBlock& row = GetParam();
    const QByteArray stream = libbz2Stream(row.plain(), row.level);
    const auto [first, end] = firstBlock(stream);
    const auto* bytes = reinterpret_cast<const unsigned char*>(stream.constData());
    Bzip2BlockInflater inflater;
    std::vector<std::uint64_t> cuts{first,      first + 1, first + 32, first + 33,
                                    first + 57, end - 1,   end - 2,    end - 9};
    for (std::uint64_t cut = first; cut < end; cut += std::max<std::uint64_t>(1, (end - first) / 100)) {
        cuts.push_back(cut);
    }
    for (const std::uint64_t cut : cuts) {
        EXPECT_EQ(inflater.decode(bytes, first, cut, row.level), Verdict::Short)
            << "cut at bit " << cut - first;
    }
    EXPECT_EQ(inflater.decode(bytes, first, end, row.level), Verdict::Ended);
}

// Flipped bits all over a block: whatever the flip does, libbz2's verdict, and libbz2's bytes.
TEST_P(InflaterRealBlocks, DamagedAgreeWithLibbz2) {
    const RealBlock& row = GetParam();
    const QByteArray stream = libbz2Stream(row.plain(), row.level);
    const auto [first, end] = firstBlock(stream);
    std::vector<std::uint64_t> flips;
    // The CRC, the randomised bit, the origin, the symbol map, the table count and the first
    // selectors and code lengths, then spread over the symbols.
    for (std::uint64_t bit = first; bit < first + 160 && bit < end; bit += 4) {
        flips.push_back(bit);
    }
    std::mt19937_64 random(static_cast<std::uint64_t>(row.level));
    for (int i = 0; i < 12; ++i) {
        flips.push_back(first + random() % (end - first));
    }
    flips.push_back(end - 1);
    // In a stream of one block, a damaged block that still decodes gets the CRC of its bytes, in the
    // block and in the end marker, so that libbz2 gets as far as its bytes too.
    const bool mendable = stream.size() == static_cast<qsizetype>((end + 80 + 7) / 8);
    Bzip2BlockInflater inflater;
    int mended = 0;
    for (const std::uint64_t bit : flips) {
        QByteArray damaged = stream;
        damaged[static_cast<qsizetype>(bit / 8)] =
            static_cast<char>(damaged.at(static_cast<qsizetype>(bit / 8)) ^ (0x80 >> (bit % 8)));
        const std::string what = "bit " + std::to_string(bit - first);
        const Outcome ours = byInflater(inflater, damaged, first, end, row.level);
        expectSame(ours, byLibbz2(damaged), what);
        if (mendable && ours.read && !ours.ok) {
            setBits(damaged, first, ours.crc);
            setBits(damaged, end + 48, ours.crc);
            expectSame(byInflater(inflater, damaged, first, end, row.level), byLibbz2(damaged),
                       what + ", mended");
            ++mended;
        }
    }
    if (mendable) {
        EXPECT_GT(mended, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Blocks, InflaterRealBlocks, ::testing::ValuesIn(kRealBlocks),
                         [](const auto& row) { return std::string(row.param.name); });

// What one block leaves behind never changes the next: levels, sizes and failures in turn.
TEST(InflaterReuse, GivesEachBlockWhatAFreshOneGives) {
    struct Block {
        QByteArray stream;
        int level;
    };
    std::vector<Block> blocks;
    blocks.push_back({libbz2Stream(noise(880000, 21), 9), 9});
    blocks.push_back({libbz2Stream(wordText(5000, 22), 1), 1});
    QByteArray broken = libbz2Stream(wordText(70000, 23), 2);
    broken[400] = static_cast<char>(broken.at(400) ^ 0x20);
    blocks.push_back({broken, 2});
    BlockFields randomised = soundBlock(QByteArray("xy").repeated(900));
    randomised.randomised = true;
    blocks.push_back({writeStream(randomised).stream, 9});
    blocks.push_back({libbz2Stream(QByteArray(2000000, 'q'), 9), 9});
    blocks.push_back({libbz2Stream(QByteArray("abc").repeated(3000), 4), 4});
    blocks.push_back({libbz2Stream(wordText(850000, 24), 9), 9});

    Bzip2BlockInflater kept;
    for (int round = 0; round < 2; ++round) {
        for (std::size_t i = 0; i < blocks.size(); ++i) {
            const auto [first, end] = firstBlock(blocks[i].stream);
            Bzip2BlockInflater fresh;
            const Outcome expected = byInflater(fresh, blocks[i].stream, first, end, blocks[i].level);
            const Outcome again = byInflater(kept, blocks[i].stream, first, end, blocks[i].level);
            EXPECT_EQ(again.ok, expected.ok) << "block " << i;
            EXPECT_TRUE(again.bytes == expected.bytes) << "block " << i;
            EXPECT_EQ(expected.ok, byLibbz2(blocks[i].stream).ok) << "block " << i;
        }
    }
}

}  // namespace
}  // namespace korvalen::test
