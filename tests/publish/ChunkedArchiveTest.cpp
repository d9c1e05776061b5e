// A large file compressed in chunks on the pool's threads is still one standard bzip2 stream: the
// launcher's reader (which refuses bytes after the first stream) and the bzip2 tool give back the
// file byte for byte, on the chunk boundaries and on run-length coding's worst and best cases.
#include "Archiver.h"
#include "Bzip2Splicer.h"
#include "PublishFixture.h"
#include "WorkPool.h"
#include "update/Decompress.h"

#include <QBuffer>
#include <QCryptographicHash>
#include <QStandardPaths>

#include <gmock/gmock.h>

#include <functional>
#include <thread>

namespace korvalen::test {
namespace {

using ::testing::HasSubstr;

// Signed, so that it mixes with QByteArray sizes and offsets without conversions.
constexpr qsizetype kChunk = static_cast<qsizetype>(Bzip2Splicer::kChunkBytes);

QByteArray text(qsizetype size, quint32 seed) {
    static const char* const kWords[] = {"vor", "kalen", "ath", "urisne", "tor", "qua", "mir", "\n", " "};
    QRandomGenerator generator(seed);
    QByteArray bytes;
    // The loop ends at the first word that reaches the size. The longest word has 6 bytes, so it
    // overshoots by at most 5, which the spare 8 cover before the truncation.
    bytes.reserve(size + 8);
    while (bytes.size() < size) {
        bytes += kWords[generator.bounded(9)];
    }
    bytes.truncate(size);
    return bytes;
}

// Runs of exactly four equal bytes, each run a byte unlike its neighbours': the first step of
// bzip2 writes every one as five bytes. The lead shifts the runs across the chunk boundaries.
QByteArray runsOfFour(qsizetype size, qsizetype lead) {
    QByteArray bytes(lead, 'x');
    // The letters go round from 'z' back to 'a', so neighbouring runs never merge into a longer
    // one. With a lead of 2 the runs start at offsets 2, 6, 10 and so on; the truncation may leave
    // the last one shorter than four.
    for (int run = 0; bytes.size() < size; ++run) {
        bytes += QByteArray(4, static_cast<char>('a' + run % 26));
    }
    bytes.truncate(size);
    return bytes;
}

// An empty failure means that the archive was made. After an exception, result keeps its default
// values and failure holds the text.
struct Made {
    Archiver::Result result;
    qint64 progress = 0;
    std::string failure;
};

// Runs the archiver as a file task on a pool of its own and returns once the pool has finished.
// The optional second task shares the same pool, stop flag and progress counter, and occupies a
// thread while it runs, so a caller that passes one needs more than one thread.
Made compressInChunks(const QString& source, const QString& archive, int threads,
                      const std::function<void(WorkPool&, std::atomic<bool>& stop,
                                               std::atomic<qint64>& progress)>& alongside = {}) {
    std::atomic<qint64> progress{0};
    std::atomic<bool> stop{false};
    Made made;
    WorkPool pool(threads, 3 * threads);
    // The task refers to locals of this function, which is why they are declared before the pool
    // and read only after run returns. Exceptions are turned into text inside the task, so that
    // the test can check them.
    pool.addFile([&] {
        try {
            made.result = Archiver(progress, stop).compressInChunks(source, archive, pool);
        } catch (const std::exception& e) {
            made.failure = e.what();
        }
    });
    if (alongside) {
        pool.addFile([&] { alongside(pool, stop, progress); });
    }
    pool.run(std::chrono::milliseconds(1000), [] {});
    made.progress = progress;
    return made;
}

struct ChunkedCase {
    const char* name;
    // A function rather than the bytes themselves, so registering the rows builds no data; each
    // test makes its own input when it runs.
    std::function<QByteArray()> make;
    int threads;
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name instead of a dump
// of the struct's bytes.
void PrintTo(const ChunkedCase& row, std::ostream* os) {
    *os << row.name;
}

class ChunkedArchive : public ::testing::TestWithParam<ChunkedCase> {};

TEST_P(ChunkedArchive, IsOneStreamThatGivesTheFileBack) {
    const QString bzip2 = QStandardPaths::findExecutable(QStringLiteral("bzip2"));
    ASSERT_FALSE(bzip2.isEmpty()) << "bzip2 is missing (scripts/deps)";
    QTemporaryDir temp;
    ASSERT_TRUE(temp.isValid());
    const QByteArray plain = GetParam().make();
    const QString source = temp.filePath(QStringLiteral("plain"));
    const QString archive = temp.filePath(QStringLiteral("packed.bz2"));
    writeFile(source, plain);

    const Made made = compressInChunks(source, archive, GetParam().threads);
    ASSERT_EQ(made.failure, "");
    EXPECT_EQ(made.result.bytesIn, plain.size());
    // Progress counts bytes of the plain file, not of the archive, and has to end at exactly the
    // full size.
    EXPECT_EQ(made.progress, plain.size());
    EXPECT_EQ(made.result.bytesOut, QFileInfo(archive).size());
    // The digest is that of the plain file, written as upper-case hex, so a reader can check it
    // after unpacking.
    EXPECT_EQ(
        made.result.md5,
        QString::fromLatin1(QCryptographicHash::hash(plain, QCryptographicHash::Md5).toHex().toUpper()));

    QFile packed(archive);
    ASSERT_TRUE(packed.open(QIODevice::ReadOnly));
    QBuffer unpacked;
    ASSERT_TRUE(unpacked.open(QIODevice::ReadWrite));
    ASSERT_TRUE(decompressStream(packed, unpacked)) << "not exactly one whole bzip2 stream";
    EXPECT_TRUE(unpacked.data() == plain) << "the launcher unpacks other bytes";

    // -k keeps the archive. The tool names its output by dropping ".bz2", which is why the result
    // is read from "packed".
    const ToolRun tool = runProgram(bzip2, {QStringLiteral("-d"), QStringLiteral("-k"), archive});
    ASSERT_EQ(tool.exitCode, 0) << tool.err.toStdString();
    EXPECT_TRUE(readFile(temp.filePath(QStringLiteral("packed"))) == plain) << "bzip2 unpacks other bytes";
}

// The sizes sit one byte below, on and above a chunk, then over several chunks with a rest: 3 *
// kChunk + 12345 needs four. One long run is the opposite of runs of four: the first step of bzip2
// writes up to 255 equal bytes as five.
INSTANTIATE_TEST_SUITE_P(
    Sizes, ChunkedArchive,
    ::testing::Values(
        ChunkedCase{"Empty", [] { return QByteArray(); }, 3},
        ChunkedCase{"OneByte", [] { return QByteArray("k"); }, 3},
        ChunkedCase{"ChunkLessOne", [] { return text(kChunk - 1, 1); }, 3},
        ChunkedCase{"OneChunk", [] { return text(kChunk, 2); }, 3},
        ChunkedCase{"ChunkAndOne", [] { return text(kChunk + 1, 3); }, 3},
        ChunkedCase{"SeveralChunksAndARest", [] { return text(3 * kChunk + 12345, 4); }, 4},
        ChunkedCase{"Incompressible", [] { return randomBytes(2 * kChunk + kChunk / 2, 5); }, 3},
        ChunkedCase{"RunsOfExactlyFour", [] { return runsOfFour(2 * kChunk + 7, 2); }, 3},
        ChunkedCase{"OneLongRun", [] { return QByteArray(3 * kChunk + 3, 'z'); }, 3},
        // With one thread the file's own thread compresses every chunk while it waits for them.
        ChunkedCase{"OneThread", [] { return text(2 * kChunk, 6) + randomBytes(kChunk + 9, 7); }, 1}),
    [](const ::testing::TestParamInfo<ChunkedCase>& row) { return std::string(row.param.name); });

TEST(ChunkedArchiveStop, EndsWithChunksInFlightAndLeavesNoArchive) {
    QTemporaryDir temp;
    ASSERT_TRUE(temp.isValid());
    const QString source = temp.filePath(QStringLiteral("plain"));
    const QString archive = temp.filePath(QStringLiteral("out/packed.bz2"));
    // Thirty chunks of random bytes, so that plenty of work is left when the stop arrives after
    // the first.
    writeFile(source, randomBytes(30 * kChunk, 8));
    QDir().mkpath(QFileInfo(archive).path());

    // A second file task stops the work once the first chunk is in the archive, while others are
    // queued or being compressed.
    const Made made = compressInChunks(source, archive, 4, [](WorkPool& pool, auto& stop, auto& progress) {
        // Progress above zero is the sign that work has been done, so the stop comes in the middle
        // and not before the start.
        while (progress.load() == 0) {
            std::this_thread::yield();
        }
        // The flag is set before the pool is notified, so a thread woken by the call already finds
        // it set.
        stop = true;
        pool.notify();
    });
    EXPECT_THAT(made.failure, HasSubstr("stopped"));
    EXPECT_LT(made.progress, 30 * kChunk);
    // The archive has a folder of its own, apart from the source, so a file left behind under any
    // name shows up here.
    EXPECT_TRUE(QDir(QFileInfo(archive).path()).isEmpty()) << "a partial archive was left";
}

// What the splicer must refuse rather than join into an archive that no reader could unpack.
struct RefusedStream {
    const char* name;
    std::function<QByteArray()> make;
    const char* message;
};

void PrintTo(const RefusedStream& row, std::ostream* os) {
    *os << row.name;
}

QByteArray bzip2Of(const QByteArray& plain, int level) {
    // libbz2 asks for an output buffer 1% larger than the input plus 600 bytes, which is enough
    // for data that does not compress. size goes in as that capacity and comes back as the length
    // written.
    QByteArray packed(plain.size() + plain.size() / 100 + 600, Qt::Uninitialized);
    auto size = static_cast<unsigned int>(packed.size());
    EXPECT_EQ(BZ2_bzBuffToBuffCompress(packed.data(), &size, const_cast<char*>(plain.constData()),
                                       static_cast<unsigned int>(plain.size()), level, 0, 30),
              BZ_OK);
    packed.truncate(size);
    return packed;
}

class SplicerRefuses : public ::testing::TestWithParam<RefusedStream> {};

TEST_P(SplicerRefuses, WhatIsNotOneBlockOfLevelNine) {
    const QByteArray stream = GetParam().make();
    Bzip2Splicer splicer;
    try {
        splicer.append(stream.constData(), static_cast<std::size_t>(stream.size()));
        // Reached only when append returns normally. An exception of another type is not caught
        // here and fails the test as well.
        FAIL() << "accepted";
    } catch (const SpliceError& e) {
        EXPECT_THAT(e.what(), HasSubstr(GetParam().message));
    }
    // A refused stream must not count as joined, not even in part.
    EXPECT_EQ(splicer.blocks(), 0u);
}

// A level-9 block holds at most 900,000 bytes, so a million random ones need two. Input that is
// not bzip2 is refused with the same message as a stream of another level, and a stream without
// its last byte with the same one as two blocks.
INSTANTIATE_TEST_SUITE_P(
    Streams, SplicerRefuses,
    ::testing::Values(
        RefusedStream{"NoBlock", [] { return bzip2Of({}, 9); }, "holds no block"},
        RefusedStream{"TwoBlocks", [] { return bzip2Of(randomBytes(1000000, 9), 9); }, "exactly one block"},
        RefusedStream{"OtherLevel", [] { return bzip2Of("level one", 1); }, "not a level-9"},
        RefusedStream{"CutShort", [] { return bzip2Of(text(5000, 10), 9).chopped(1); }, "exactly one block"},
        RefusedStream{"NotBzip2", [] { return QByteArray("plain text, not an archive at all"); },
                      "not a level-9"}),
    [](const ::testing::TestParamInfo<RefusedStream>& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace korvalen::test
