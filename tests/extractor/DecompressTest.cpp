/*
 * Runs decompressStream from one in-memory buffer to another and checks its result, its output and
 * where it leaves both devices. Archives are made on the spot by compressing seeded text or noise,
 * so the expected bytes are at hand and nothing touches the disk. One parameterised suite covers
 * sizes that must round-trip, another covers archives and targets that must be refused, and single
 * tests cover an empty source, a moved source and a throwing callback.
 */
#include <QBuffer>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <ostream>
#include <stdexcept>

#include "Samples.h"
#include "support/Archives.h"
#include "update/Decompress.h"

namespace korvalen {
namespace {

using test::bzip2;
using test::noise;
using test::wordText;

struct BoundaryCase {
    const char* name;
    qsizetype plainSize;
    bool incompressible;
    // GoogleTest finds this by argument-dependent lookup and prints the row's name in place of its
    // raw bytes.
    friend void PrintTo(const BoundaryCase& row, std::ostream* out) { *out << row.name; }
};

class DecompressBoundaries : public ::testing::TestWithParam<BoundaryCase> {};

// Sizes around the 65536-byte reads and the 131072-byte refills.
TEST_P(DecompressBoundaries, ReproducesEveryByteAndReportsEveryStep) {
    const BoundaryCase& row = GetParam();
    const QByteArray plain = row.incompressible ? noise(row.plainSize, 7) : wordText(row.plainSize, 7);
    QByteArray archive = bzip2(plain);
    if (row.incompressible) {
        // Guards the case itself: only an archive above 393216 bytes needs a fourth refill, so
        // noise that shrank would quietly weaken the test.
        ASSERT_GT(archive.size(), 131072 * 3);
    }
    QBuffer source(&archive);
    ASSERT_TRUE(source.open(QIODevice::ReadOnly));
    QByteArray out;
    QBuffer target(&out);
    ASSERT_TRUE(target.open(QIODevice::WriteOnly));
    qint64 steps = 0;

    ASSERT_TRUE(decompressStream(source, target, [&] { ++steps; }));

    EXPECT_EQ(out.size(), plain.size());
    EXPECT_TRUE(out == plain);
    // Success leaves the target rewound to its start, while the source stands just past the
    // archive's last byte.
    EXPECT_EQ(target.pos(), 0);
    EXPECT_EQ(source.pos(), archive.size());
    // At least one step per read that fills, and one per refill.
    const qint64 reads = (plain.size() + 65535) / 65536;
    // Both counts round up: 65536 plain bytes give 131071 / 65536 = 1 read and 65537 give 2, while
    // an empty file gives 0, hence the 1 in the bound below.
    const qint64 refills = (archive.size() + 131071) / 131072;
    EXPECT_GE(steps, std::max<qint64>({1, reads, refills}));
}

INSTANTIATE_TEST_SUITE_P(Sizes, DecompressBoundaries,
                         ::testing::Values(BoundaryCase{"Empty", 0, false}, BoundaryCase{"OneByte", 1, false},
                                           BoundaryCase{"OneShortOfARead", 65535, false},
                                           BoundaryCase{"OneRead", 65536, false},
                                           BoundaryCase{"OneOverARead", 65537, false},
                                           BoundaryCase{"OneOverARefill", 131073, false},
                                           BoundaryCase{"ManyRefills", 420000, true}),
                         [](const auto& row) { return std::string(row.param.name); });

TEST(Decompress, EmptySourceIsAnEmptyFile) {
    QByteArray archive("header", 6);
    QBuffer source(&archive);
    ASSERT_TRUE(source.open(QIODevice::ReadOnly));
    // Standing at the end leaves nothing to read, not even a bzip2 header, and that counts as
    // success, unlike an archive cut short.
    ASSERT_TRUE(source.seek(archive.size()));
    QByteArray out("stale");
    QBuffer target(&out);
    ASSERT_TRUE(target.open(QIODevice::WriteOnly | QIODevice::Truncate));

    EXPECT_TRUE(decompressStream(source, target));
    EXPECT_TRUE(out.isEmpty());
}

// The stream begins where the source stands, and a source moved between steps (as the extractor's
// progress step may do by reading its position, or anybody by seeking) is put back.
TEST(Decompress, StartsAtTheSourcePositionAndRestoresAMovedOne) {
    // Noise hardly shrinks, so the archive outgrows one refill and the source is read again after
    // the callback has moved it.
    const QByteArray plain = noise(300000, 3);
    QByteArray archive = QByteArray("prefix") + bzip2(plain);
    QBuffer source(&archive);
    ASSERT_TRUE(source.open(QIODevice::ReadOnly));
    ASSERT_TRUE(source.seek(6));
    QByteArray out;
    QBuffer target(&out);
    ASSERT_TRUE(target.open(QIODevice::WriteOnly));

    // Each step drags the source back to the prefix; unless the position is restored, the next
    // refill would feed the archive's beginning in again.
    ASSERT_TRUE(decompressStream(source, target, [&] { source.seek(0); }));
    EXPECT_TRUE(out == plain);
}

struct BrokenCase {
    const char* name;
    // A function rather than bytes, so that the compressing happens when the case runs and not
    // while the suite is being registered.
    std::function<QByteArray()> archive;
    bool targetWritable = true;
    friend void PrintTo(const BrokenCase& row, std::ostream* out) { *out << row.name; }
};

class DecompressFailures : public ::testing::TestWithParam<BrokenCase> {};

TEST_P(DecompressFailures, Fail) {
    QByteArray archive = GetParam().archive();
    QBuffer source(&archive);
    ASSERT_TRUE(source.open(QIODevice::ReadOnly));
    QByteArray out;
    QBuffer target(&out);
    // A read-only buffer refuses writes, which makes the sound archive of the last case fail on
    // the output side.
    ASSERT_TRUE(target.open(GetParam().targetWritable ? QIODevice::WriteOnly : QIODevice::ReadOnly));

    EXPECT_FALSE(decompressStream(source, target, [] {}));
}

// Compressed once on first use and shared by several cases, so a case that alters bytes has to
// work on a copy.
const QByteArray& small() {
    static const QByteArray archive = bzip2(wordText(100000, 11));
    return archive;
}
// Noise keeps this archive well above 131072 bytes, which the cut at a refill and the tail in a
// later refill both rely on.
const QByteArray& large() {
    static const QByteArray archive = bzip2(noise(400000, 12));
    return archive;
}

// Damage sits at the start, the middle, the end and a refill's edge. Anything after the first
// stream is an error, even a second sound stream, which the bzip2 tool itself would accept.
INSTANTIATE_TEST_SUITE_P(
    Archives, DecompressFailures,
    ::testing::Values(BrokenCase{"NotBzip2", [] { return QByteArray("just some text, no archive at all"); }},
                      BrokenCase{"MagicThenGarbage", [] { return QByteArray("BZh9") + noise(1000, 1); }},
                      BrokenCase{"OneTrailingByte", [] { return small() + QByteArray(1, '\0'); }},
                      BrokenCase{"SecondStreamAppended", [] { return small() + small(); }},
                      BrokenCase{"TrailingBytesInALaterRefill", [] { return large() + QByteArray("tail"); }},
                      BrokenCase{"HeaderOnly", [] { return small().left(4); }},
                      BrokenCase{"CutInHalf", [] { return small().left(small().size() / 2); }},
                      BrokenCase{"LastByteMissing", [] { return small().chopped(1); }},
                      BrokenCase{"CutAtARefill", [] { return large().left(131072); }},
                      BrokenCase{"CorruptByte",
                                 [] {
                                     QByteArray bytes = small();
                                     // Flipping one bit surely changes the byte yet keeps the
                                     // length, so the damage shows only in the content.
                                     bytes[bytes.size() / 2] =
                                         static_cast<char>(bytes.at(bytes.size() / 2) ^ 0x10);
                                     return bytes;
                                 }},
                      BrokenCase{"TargetNotWritable", [] { return small(); }, false}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(Decompress, ProgressThatThrowsFails) {
    QByteArray archive = bzip2(wordText(1000, 5));
    QBuffer source(&archive);
    ASSERT_TRUE(source.open(QIODevice::ReadOnly));
    QByteArray out;
    QBuffer target(&out);
    ASSERT_TRUE(target.open(QIODevice::WriteOnly));

    // The exception has to be caught inside and turned into false; if it escaped, the test would
    // fail. Even 1000 bytes must report a step for this to hold.
    EXPECT_FALSE(decompressStream(source, target, [] { throw std::runtime_error("hand-over failed"); }));
}

}  // namespace
}  // namespace korvalen
