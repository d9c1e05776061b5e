// The block-parallel decoder against decompressStream on the same archives: the same outcome on
// every archive, the same bytes whenever it succeeds, with 1, 2 and 8 threads; chance marks
// inside a block; bounded memory; progress, stop, and the pool shared with whole-file jobs.
#include <QBuffer>
#include <QFile>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <bzlib.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <future>
#include <initializer_list>
#include <latch>
#include <map>
#include <mutex>
#include <ostream>
#include <random>
#include <thread>
#include <vector>

#include "Archiver.h"
#include "Bzip2Splicer.h"
#include "CraftedBlock.h"
#include "Samples.h"
#include "WorkPool.h"
#include "support/Archives.h"
#include "update/Decompress.h"
#include "update/bz2/Bzip2BlockDecoder.h"
#include "update/bz2/Bzip2BlockWrapper.h"
#include "update/bz2/Bzip2MarkScanner.h"
#include "update/bz2/DecodePool.h"

namespace korvalen::test {
namespace {

using Outcome = Bzip2BlockDecoder::Outcome;

// Compresses in one call; level is the block size in units of 100,000 bytes. The const_cast is
// there because the C interface takes a plain char pointer for its input, which it only reads.
QByteArray libbz2(const QByteArray& plain, int level) {
    // libbz2 promises that its output fits in the input size plus one percent plus 600 bytes, so
    // running out of room cannot be the reason for a failure. An input of 1000 bytes gets a buffer
    // of 1610.
    QByteArray packed(plain.size() + plain.size() / 100 + 600, Qt::Uninitialized);
    // Goes in as the capacity of the buffer and comes back as the number of bytes written, which
    // is what the truncate below relies on.
    auto size = static_cast<unsigned int>(packed.size());
    if (BZ2_bzBuffToBuffCompress(packed.data(), &size, const_cast<char*>(plain.constData()),
                                 static_cast<unsigned int>(plain.size()), level, 0, 30) != BZ_OK) {
        throw std::runtime_error("libbz2 could not compress");
    }
    packed.truncate(size);
    return packed;
}

// An archive written by a bzip2 tool from a file, as an operator might have made it. The tool is
// started with posix_spawn: QProcess starts children with vfork, which the thread sanitizer cannot
// follow.
QByteArray byTool(const char* tool, std::vector<std::string> arguments, const QByteArray& plain) {
    // posix_spawn does not search PATH, so the full path is looked up first, and a tool that is
    // not installed gets a message of its own instead of a plain failure to start.
    const QByteArray program = QFile::encodeName(QStandardPaths::findExecutable(QString::fromLatin1(tool)));
    if (program.isEmpty()) {
        throw std::runtime_error(std::string(tool) + " is missing (scripts/deps)");
    }
    QTemporaryDir dir;
    const QString plainPath = dir.filePath(QStringLiteral("plain"));
    const QByteArray packedPath = QFile::encodeName(dir.filePath(QStringLiteral("plain.bz2")));
    writeFile(plainPath, plain);
    // The final argument list is the program, the caller's options, -c and the input path. With -c
    // the tool writes to standard output, which the file action below turns into the archive file.
    arguments.insert(arguments.begin(), program.toStdString());
    arguments.push_back("-c");
    arguments.push_back(QFile::encodeName(plainPath).toStdString());
    // These pointers lead into the strings of arguments, so that vector must not be changed from
    // here until the child has been started.
    std::vector<char*> argv;
    for (std::string& argument : arguments) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Runs in the child: descriptor 1 is opened on the archive path, so the parent's own standard
    // output is left as it is.
    posix_spawn_file_actions_addopen(&actions, 1, packedPath.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = 0;
    const int started = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    // The order of the tests matters: pid has no meaning unless the start succeeded, and
    // WEXITSTATUS has none unless the child ended by exiting, so a tool killed by a signal counts
    // as failed too.
    if (started != 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        throw std::runtime_error(std::string(tool) + " failed");
    }
    // Has to be read before the return, since the temporary directory and the archive in it are
    // deleted when dir goes out of scope.
    return readFile(QFile::decodeName(packedPath));
}

// The publisher's archive of a large file: chunks compressed on a pool, spliced into one stream.
QByteArray byPublisher(const QByteArray& plain) {
    QTemporaryDir dir;
    const QString source = dir.filePath(QStringLiteral("plain"));
    const QString archive = dir.filePath(QStringLiteral("plain.bz2"));
    writeFile(source, plain);
    std::atomic<qint64> progress{0};
    std::atomic<bool> stop{false};
    WorkPool pool(3, 9);
    // The job refers to the locals of this function and the archive is read right after run, so
    // this relies on run not returning before the job is finished.
    pool.addFile([&] { Archiver(progress, stop).compressInChunks(source, archive, pool); });
    pool.run(std::chrono::milliseconds(1000), [] {});
    return readFile(archive);
}

// Runs of one byte between stretches of text: blocks of level 1 that unpack to a few megabytes,
// more than the decoder holds back.
QByteArray runsAndText(qsizetype size, quint32 seed) {
    std::mt19937 random(seed);
    QByteArray plain;
    while (plain.size() < size) {
        // The first step of bzip2 writes up to 255 equal bytes as five, so a level 1 block of
        // 100,000 bytes can stand for about 5 MB. A run here is 2,000,000 to 5,999,999 bytes long.
        plain +=
            QByteArray(static_cast<qsizetype>(2000000 + random() % 4000000), static_cast<char>(random()));
        // The seed moves on with each round, so the stretches of text are drawn from different
        // seeds. A stretch has at most 39,999 bytes and may be empty.
        plain += wordText(static_cast<qsizetype>(random() % 40000), seed++);
    }
    plain.truncate(size);
    return plain;
}

// Three blocks, the middle one written by hand with magics inside its first coding table.
struct WithFalseMark {
    QByteArray archive;
    QByteArray plain;
};

// Compresses the outer parts as streams of their own and lets the splicer make one stream of all
// three. The result carries the plain bytes as well, so a test can check the archive without
// trusting either decoder.
WithFalseMark withFalseMarks(std::uint64_t magic, int marks) {
    const CraftedStream crafted = streamWithFalseMarks(magic, marks, 5);
    const QByteArray before = wordText(200000, 6);
    const QByteArray after = noise(150000, 7);
    Bzip2Splicer splicer;
    // The order of this list must match the order in which the plain parts are put together in the
    // return below.
    for (const QByteArray& stream : {libbz2(before, 9), crafted.stream, libbz2(after, 9)}) {
        splicer.append(stream.constData(), static_cast<std::size_t>(stream.size()));
    }
    splicer.finish();
    return {splicer.take(), before + crafted.plain + after};
}

// What one run of either decoder left behind. byStream fills only ok and out; its report keeps the
// default values, so the report says something only for results of byBlocks.
struct Decoded {
    bool ok = false;
    QByteArray out;
    Bzip2BlockDecoder::Report report;
    // Where the target stood after the call; -1 means that it was not looked at.
    qint64 targetPos = -1;
};

// Gives the reference result that the block decoder is measured against. A failure is returned in
// ok rather than raised, because many tests feed in archives that are meant to fail.
Decoded byStream(const QByteArray& archive) {
    // QBuffer wants a pointer to an array that is not const, hence the local copy, which shares
    // its bytes with the original as long as nobody writes to it.
    QByteArray bytes = archive;
    QBuffer source(&bytes);
    source.open(QIODevice::ReadOnly);
    Decoded decoded;
    QBuffer target(&decoded.out);
    target.open(QIODevice::WriteOnly);
    decoded.ok = decompressStream(source, target);
    return decoded;
}

// With the default threshold a stream as small as most of those used here would go straight to
// decompressStream. A threshold of 0 makes the block-parallel path run for them as well.
Bzip2BlockDecoder::Options alwaysParallel() {
    Bzip2BlockDecoder::Options options;
    options.parallelFrom = 0;
    return options;
}

// Runs the block decoder on a pool owned by the caller, so one pool can serve several calls in a
// row, and may itself be used from inside a job of that pool.
Decoded byBlocks(const QByteArray& archive, DecodePool& pool,
                 const Bzip2BlockDecoder::Options& options = alwaysParallel()) {
    QByteArray bytes = archive;
    QBuffer source(&bytes);
    source.open(QIODevice::ReadOnly);
    Decoded decoded;
    QBuffer target(&decoded.out);
    target.open(QIODevice::WriteOnly);
    decoded.report = Bzip2BlockDecoder(pool, options).decompress(source, target);
    // Stopped and Failed both end up as false here; a test that has to tell them apart reads
    // report.outcome.
    decoded.ok = decoded.report.outcome == Outcome::Done;
    decoded.targetPos = target.pos();
    return decoded;
}

// Both decoders give the same verdict and, on success, the same bytes.
void expectSameAsStream(const QByteArray& archive, DecodePool& pool, const Decoded& reference,
                        const std::string& what) {
    const Decoded blocks = byBlocks(archive, pool);
    EXPECT_EQ(blocks.ok, reference.ok) << what;
    // Without this check a decoder that passed everything on to decompressStream would agree with
    // it every time, and the comparison would prove nothing.
    EXPECT_FALSE(blocks.report.alone) << what;
    // Bytes written before a failure are not compared: the two decoders may have got to different
    // points when they gave up.
    if (reference.ok && blocks.ok) {
        EXPECT_EQ(blocks.out.size(), reference.out.size()) << what;
        // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of binary data;
        // the size check above still gives a readable number.
        EXPECT_TRUE(blocks.out == reference.out) << what;
        EXPECT_EQ(blocks.targetPos, 0) << what;
    }
}

TEST(Bzip2MarkScanner, FindsWhatTheBitwiseScanFindsPiecewiseToo) {
    QByteArray bytes = noise(6000, 1);
    auto* data = reinterpret_cast<unsigned char*>(bytes.data());
    // Overwrites 48 bits from the given bit position on, highest bit of the magic first, with bit
    // 0 being the top bit of byte 0. Zeros are written as well as ones, because the background is
    // noise. Bit 2001, for example, is mask 0x40 in byte 250.
    const auto plant = [&](std::uint64_t bit, std::uint64_t magic) {
        for (int i = 0; i < 48; ++i) {
            const std::uint64_t at = bit + static_cast<std::uint64_t>(i);
            const auto mask = static_cast<unsigned char>(0x80u >> (at % 8));
            data[at / 8] = ((magic >> (47 - i)) & 1u) ? (data[at / 8] | mask) : (data[at / 8] & ~mask);
        }
    };
    // Every bit offset in a byte, both magics, at the very start and end, and two overlapping.
    std::uint64_t bit = 0;
    // Both 2000 and 400 are multiples of 8, so shift alone decides the offset within the byte. For
    // shift 3 the marks start at bits 6003 and 6403, which is bit 3 of bytes 750 and 800.
    for (int shift = 0; shift < 8; ++shift) {
        plant(bit + static_cast<std::uint64_t>(shift), Bzip2MarkScanner::kBlockMagic);
        plant(bit + 400 + static_cast<std::uint64_t>(shift), Bzip2MarkScanner::kEndMagic);
        bit += 2000;
    }
    plant(40000, Bzip2MarkScanner::kBlockMagic);
    plant(40024, Bzip2MarkScanner::kBlockMagic);  // overwrites the first's second half
    // The last place where a magic still fits: in 6000 bytes it starts at bit 47952 and ends with
    // the very last bit.
    plant(std::uint64_t(bytes.size()) * 8 - 48, Bzip2MarkScanner::kEndMagic);

    const auto size = static_cast<std::size_t>(bytes.size());
    std::vector<Bzip2Mark> slow;
    Bzip2MarkScanner::scanSlowly(data, size, 0, slow);
    // The loop plants 16 marks, the overlapping pair leaves one whole and the end has one more.
    // The check makes sure that the slow scan, the yardstick for all that follows, really found
    // marks.
    ASSERT_GE(slow.size(), 17u);
    const auto same = [](const std::vector<Bzip2Mark>& a, const std::vector<Bzip2Mark>& b) {
        // Taking both end iterators makes std::equal compare the lengths as well, so a missing or
        // an extra mark at the end counts as a difference.
        return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const Bzip2Mark& x, const Bzip2Mark& y) {
            return x.bit == y.bit && x.kind == y.kind;
        });
    };
    std::vector<Bzip2Mark> fast;
    Bzip2MarkScanner::scan(data, size, 0, fast);
    EXPECT_TRUE(same(fast, slow));
    // As the decoder scans: a prefix first, then on from where that stopped over more bytes.
    for (const std::size_t prefix : {std::size_t{5}, std::size_t{6}, std::size_t{7}, std::size_t{250},
                                     std::size_t{251}, std::size_t{252}, std::size_t{253}, size - 1}) {
        // Five bytes are too few for a magic and six are exactly enough. The mark at bit 2001
        // reaches from byte 250 into byte 256, so the prefixes of 251 to 253 bytes cut through it,
        // and size - 1 cuts through the last mark.
        std::vector<Bzip2Mark> pieces;
        const std::uint64_t next = Bzip2MarkScanner::scan(data, prefix, 0, pieces);
        // The second scan gets the whole array and a starting bit, not just the rest, so positions
        // stay counted from the beginning. It adds to the same vector: a start too early would
        // list a mark twice, one too late would lose a mark across the split.
        Bzip2MarkScanner::scan(data, size, next, pieces);
        EXPECT_TRUE(same(pieces, slow)) << "split after byte " << prefix;
    }
}

// One row of the table of archives that have to unpack. The row holds a recipe rather than the
// bytes, so nothing is compressed and no tool is started before a test asks for it.
struct ArchiveCase {
    const char* name;
    std::function<std::pair<QByteArray, QByteArray>()> make;  // archive, plain
    // How many joins the decoder has to report, that is, how often it had to put a piece back
    // together with the next one because the mark between them was false.
    int joins = 0;
    // Whether the decoder is expected to start on blocks and then leave the work to
    // decompressStream, which is something else than being alone from the start.
    bool handedOver = false;
};

// GoogleTest finds this by the type of its argument, so it has to stay in the namespace of
// ArchiveCase. It prints a row by its name instead of as raw bytes.
void PrintTo(const ArchiveCase& row, std::ostream* out) {
    *out << row.name;
}

// Archives made once for all thread counts.
const std::pair<QByteArray, QByteArray>& archiveOf(const ArchiveCase& row) {
    // The name is the key, so two rows of the same name would share the bytes of whichever was
    // made first. References into a std::map stay valid when others are added, so tests may hold
    // on to what is returned. There is no lock; call it from the test's own thread.
    static std::map<std::string, std::pair<QByteArray, QByteArray>> made;
    auto at = made.find(row.name);
    if (at == made.end()) {
        at = made.emplace(row.name, row.make()).first;
    }
    return at->second;
}

const std::pair<QByteArray, QByteArray>& archiveNamed(const char* name);

std::pair<QByteArray, QByteArray> packed(const QByteArray& plain, int level) {
    return {libbz2(plain, level), plain};
}

const ArchiveCase kArchives[] = {
    {"EmptySource",
     [] {
         return std::pair{QByteArray(), QByteArray()};
     }},
    {"OneByte", [] { return packed("k", 9); }},
    {"OneShortOfARead", [] { return packed(wordText(65535, 7), 9); }},
    {"OneOverARefill", [] { return packed(wordText(131073, 7), 9); }},
    {"OneBlockOfNoise", [] { return packed(noise(420000, 7), 9); }},
    {"ManyBlocksOfText", [] { return packed(wordText(1500000, 8), 1); }},
    {"BlocksOfNoise", [] { return packed(noise(2000000, 9), 9); }},
    {"RunsLongerThanWhatIsHeldBack", [] { return packed(runsAndText(24000000, 10), 1); }},
    {"Bzip2Tool",
     [] {
         // At level 9 a block takes up to 900,000 bytes, so these 1,900,000 bytes fill more than
         // two blocks, and one block holds the change from text to noise.
         const QByteArray plain = wordText(1200000, 11) + noise(700000, 12);
         return std::pair{byTool("bzip2", {"-9"}, plain), plain};
     }},
    {"Lbzip2Tool",
     [] {
         const QByteArray plain = noise(600000, 13) + wordText(1600000, 14);
         return std::pair{byTool("lbzip2", {"-9", "-n4"}, plain), plain};
     }},
    {"Lbzip2ToolLevel1",
     [] {
         const QByteArray plain = runsAndText(3000000, 15);
         return std::pair{byTool("lbzip2", {"-1", "-n4"}, plain), plain};
     }},
    {"Publisher",
     [] {
         const QByteArray plain = wordText(1500000, 16) + noise(800000, 17);
         return std::pair{byPublisher(plain), plain};
     }},
    {"FalseBlockMagicInsideABlock",
     [] {
         const WithFalseMark made = withFalseMarks(Bzip2MarkScanner::kBlockMagic, 1);
         return std::pair{made.archive, made.plain};
     },
     1},
    {"FalseEndMagicInsideABlock",
     [] {
         const WithFalseMark made = withFalseMarks(Bzip2MarkScanner::kEndMagic, 1);
         return std::pair{made.archive, made.plain};
     },
     1},
    {"ThreeFalseMagicsInsideABlock",
     [] {
         const WithFalseMark made = withFalseMarks(Bzip2MarkScanner::kEndMagic, 3);
         return std::pair{made.archive, made.plain};
     },
     3},
    // Past a handful of joins the block is left to decompressStream, which gives the same bytes.
    {"MoreFalseMagicsThanWorthJoining",
     [] {
         // Eleven false marks would need eleven joins. The row expects nine to be counted and then
         // the handover, so the 9 below depends on the decoder's own limit and has to change along
         // with it.
         const WithFalseMark made = withFalseMarks(Bzip2MarkScanner::kBlockMagic, 11);
         return std::pair{made.archive, made.plain};
     },
     9, true},
};

// Goes through the same store as the parameterised tests, so a large archive is not made a second
// time. A misspelt name throws instead of giving an empty archive that would unpack without
// complaint.
const std::pair<QByteArray, QByteArray>& archiveNamed(const char* name) {
    for (const ArchiveCase& row : kArchives) {
        if (std::string(row.name) == name) {
            return archiveOf(row);
        }
    }
    throw std::logic_error("no such archive");
}

class BlockDecoderArchives : public ::testing::TestWithParam<std::tuple<ArchiveCase, int>> {};

TEST_P(BlockDecoderArchives, GiveTheBytesDecompressStreamGives) {
    const auto& [row, threads] = GetParam();
    const auto& [archive, plain] = archiveOf(row);
    const Decoded reference = byStream(archive);
    // The reference is checked against the plain bytes first and ends the test if it is wrong, so
    // a bad recipe or a missing tool does not look like a fault of the block decoder.
    ASSERT_TRUE(reference.ok);
    ASSERT_TRUE(reference.out == plain);
    DecodePool pool(threads);

    const Decoded blocks = byBlocks(archive, pool);

    ASSERT_EQ(blocks.report.outcome, Outcome::Done);
    EXPECT_FALSE(blocks.report.alone);
    EXPECT_EQ(blocks.report.handedOver, row.handedOver);
    EXPECT_EQ(blocks.out.size(), plain.size());
    EXPECT_TRUE(blocks.out == plain);
    EXPECT_EQ(blocks.targetPos, 0);
    // The same count is expected for each number of threads: which marks turn out to be false must
    // not depend on the order in which the blocks happen to finish.
    EXPECT_EQ(blocks.report.joins, row.joins);
}

INSTANTIATE_TEST_SUITE_P(Archives, BlockDecoderArchives,
                         ::testing::Combine(::testing::ValuesIn(kArchives), ::testing::Values(1, 2, 8)),
                         [](const auto& row) {
                             // Test names have to be unique and made of letters, digits and
                             // underscores, which is why row names are written as one word. A
                             // result reads OneByte_8Threads.
                             return std::string(std::get<0>(row.param).name) + "_" +
                                    std::to_string(std::get<1>(row.param)) + "Threads";
                         });

// The crafted archives are what they claim: libbz2 reads them, and the planted mark is one that a
// scan finds inside a block.
TEST(BlockDecoderCrafted, PlantsMarksThatAreNoBlockStarts) {
    for (const std::uint64_t magic : {Bzip2MarkScanner::kBlockMagic, Bzip2MarkScanner::kEndMagic}) {
        for (const int count : {1, 11}) {
            // The same seed as in withFalseMarks, so with 1 and 11 marks this looks at the very
            // streams that are spliced into the archives above.
            const CraftedStream crafted = streamWithFalseMarks(magic, count, 5);
            const Decoded reference = byStream(crafted.stream);
            ASSERT_TRUE(reference.ok);
            EXPECT_TRUE(reference.out == crafted.plain);
            std::vector<Bzip2Mark> marks;
            Bzip2MarkScanner::scanSlowly(reinterpret_cast<const unsigned char*>(crafted.stream.constData()),
                                         static_cast<std::size_t>(crafted.stream.size()), 0, marks);
            // The block, the planted marks, the end.
            ASSERT_EQ(marks.size(), static_cast<std::size_t>(count) + 2);
            for (int i = 0; i < count; ++i) {
                EXPECT_EQ(marks[i + 1].bit, crafted.falseMarks[i]);
            }
            // The stream header takes 32 bits, so the block starts at bit 32. The piece up to the
            // false mark is longer than the smallest possible block, so its length does not give
            // it away and the decoder has to find out by trying it.
            EXPECT_GT(crafted.falseMarks[0], 32 + Bzip2BlockWrapper::kMinBlockBits);
        }
    }
}

// Where a real stream's pieces are: the bit positions of its marks, found by a slow scan.
std::vector<std::uint64_t> markBits(const QByteArray& archive) {
    std::vector<Bzip2Mark> marks;
    // Starts at bit 32, behind the stream header. For an intact stream the first entry is then the
    // first block and the last entry is the end mark, which is how the tests below use the front
    // and back of the list.
    Bzip2MarkScanner::scanSlowly(reinterpret_cast<const unsigned char*>(archive.constData()),
                                 static_cast<std::size_t>(archive.size()), 32, marks);
    std::vector<std::uint64_t> bits;
    for (const Bzip2Mark& mark : marks) {
        bits.push_back(mark.bit);
    }
    return bits;
}

// Holds 310,000 plain bytes at level 1, with at most 100,000 in a block, which makes four blocks
// and an end mark. It is a static inside a function so that it is built on first use, once for all
// tests.
const QByteArray& severalBlocks() {
    static const QByteArray archive =
        libbz2(wordText(120000, 21) + noise(100000, 22) + wordText(90000, 23), 1);
    return archive;
}

// Takes the array by value, so the shared archive stays as it was and each test damages its own
// copy.
QByteArray flipped(QByteArray bytes, qsizetype at, char mask) {
    bytes[at] = static_cast<char>(bytes.at(at) ^ mask);
    return bytes;
}

// Counts bits as the scanner does, from the top bit of each byte. Bit 13 is mask 0x04 in byte 1.
QByteArray flippedBit(QByteArray bytes, std::uint64_t bit) {
    return flipped(bytes, static_cast<qsizetype>(bit / 8), static_cast<char>(0x80u >> (bit % 8)));
}

// "BZh9" and zero bytes up to size, with the given magics planted at their bit positions.
QByteArray withMarks(qsizetype size, std::initializer_list<std::pair<std::uint64_t, std::uint64_t>> marks) {
    // size is the whole length in bytes including the header. Magics are put in by setting bits on
    // a background of zeros, so they must not overlap each other or the first 32 bits, and the
    // last one must end within size.
    QByteArray bytes = QByteArray("BZh9") + QByteArray(size - 4, '\0');
    for (const auto& [bit, magic] : marks) {
        for (int i = 0; i < 48; ++i) {
            const std::uint64_t at = bit + static_cast<std::uint64_t>(i);
            if ((magic >> (47 - i)) & 1u) {
                bytes[static_cast<qsizetype>(at / 8)] =
                    static_cast<char>(bytes.at(static_cast<qsizetype>(at / 8)) | (0x80u >> (at % 8)));
            }
        }
    }
    return bytes;
}

// A block mark so close to the next mark that the piece between them cannot be a block, an end
// mark right after it, and another block mark after that: joined to the end mark's piece, the
// short piece is still too short to be a block, so it must be joined on, never wrapped.
QByteArray shortPieceBeforeAnEndMark(qsizetype size) {
    // Each mark starts on the bit where the one before it ends, 32 + 48 = 80 and 80 + 48 = 128, so
    // a single piece is 48 bits long and two joined ones are 96.
    return withMarks(size, {{32, Bzip2MarkScanner::kBlockMagic},
                            {80, Bzip2MarkScanner::kEndMagic},
                            {128, Bzip2MarkScanner::kBlockMagic}});
}

// Has no field for the expected verdict, on purpose: whatever decompressStream says about the
// bytes is the right answer.
struct OddArchive {
    const char* name;
    std::function<QByteArray()> make;
};

void PrintTo(const OddArchive& row, std::ostream* out) {
    *out << row.name;
}

// Offsets added to a mark count from the first bit of its magic. The magic takes 48 bits and a
// checksum of 32 bits follows, so + 20 damages a block's magic and + 48 + 5 its checksum. Marks 2
// and 3 are the third and fourth block, and back() is the end mark.
const OddArchive kOddArchives[] = {
    {"NotBzip2", [] { return QByteArray("just some text, no archive at all, but long enough to scan"); }},
    // More bytes without a mark than any block has: the reader stops there and leaves the stream
    // to decompressStream.
    {"GarbageLongerThanAnyBlock", [] { return severalBlocks().left(60000) + noise(9 << 20, 3); }},
    {"EndMarkerThenMuchGarbage", [] { return severalBlocks() + noise(9 << 20, 4); }},
    {"MagicThenGarbage", [] { return QByteArray("BZh9") + noise(5000, 1); }},
    {"LevelZero", [] { return QByteArray("BZh0") + severalBlocks().mid(4); }},
    {"TwoBytes", [] { return QByteArray("BZ"); }},
    {"HeaderOnly", [] { return severalBlocks().left(4); }},
    {"NoBlocks", [] { return libbz2({}, 9); }},
    {"OneTrailingByte", [] { return severalBlocks() + QByteArray(1, '\0'); }},
    {"TrailingText", [] { return severalBlocks() + QByteArray("tail"); }},
    {"SecondStreamAppended", [] { return severalBlocks() + libbz2(wordText(1000, 2), 9); }},
    {"CutInHalf", [] { return severalBlocks().left(severalBlocks().size() / 2); }},
    {"LastByteMissing", [] { return severalBlocks().chopped(1); }},
    {"CutInsideTheEndMagic",
     [] { return severalBlocks().left(static_cast<qsizetype>(markBits(severalBlocks()).back() / 8) + 3); }},
    {"CutInsideTheCombinedCrc", [] { return severalBlocks().chopped(2); }},
    {"CutAtABlockStart",
     [] { return severalBlocks().left(static_cast<qsizetype>(markBits(severalBlocks())[2] / 8)); }},
    {"CutInsideABlockMagic",
     [] { return severalBlocks().left(static_cast<qsizetype>(markBits(severalBlocks())[2] / 8) + 2); }},
    {"BlockCrcWrong", [] { return flippedBit(severalBlocks(), markBits(severalBlocks())[1] + 48 + 5); }},
    {"CombinedCrcWrong",
     [] { return flippedBit(severalBlocks(), markBits(severalBlocks()).back() + 48 + 9); }},
    {"BlockMagicWrong", [] { return flippedBit(severalBlocks(), markBits(severalBlocks())[3] + 20); }},
    {"EndMagicWrong", [] { return flippedBit(severalBlocks(), markBits(severalBlocks()).back() + 3); }},
    {"CorruptByteInsideABlock",
     [] {
         // 900 bytes behind the start of the third block lies well past its magic and checksum, so
         // the damage hits the coded data and the piece still looks like a block until it is
         // decoded.
         return flipped(severalBlocks(), static_cast<qsizetype>(markBits(severalBlocks())[2] / 8) + 900,
                        0x10);
     }},
    {"ShortPieceBeforeAnEndMark", [] { return shortPieceBeforeAnEndMark(46); }},
    {"ShortPieceBeforeAnEndMarkPadded", [] { return shortPieceBeforeAnEndMark(4 << 20); }},
    {"ShortPiecesBetweenFourMarks",
     [] {
         // Five marks without a gap give four pieces of 48 bits in a row, so joining has to go on
         // over more than one mark. The last mark ends at bit 272, within the 46 bytes.
         return withMarks(46, {{32, Bzip2MarkScanner::kBlockMagic},
                               {80, Bzip2MarkScanner::kEndMagic},
                               {128, Bzip2MarkScanner::kBlockMagic},
                               {176, Bzip2MarkScanner::kEndMagic},
                               {224, Bzip2MarkScanner::kBlockMagic}});
     }},
    // Found by the differential fuzz target: a block mark with an end mark inside its CRC and
    // another 80 bits on, so that neither the first piece nor it joined to the next is a block.
    {"FuzzFoundShortPieceBeforeTwoEndMarks",
     [] {
         return QByteArray::fromHex(
             "425a6839314159265359af92177245385090fff9cd861772453850908f6b8cb783d4bda6c42ffb61"
             "38d273e1bd78ba37665e503000bb64834c4d3080425a6831314159265359bdd46cfe0002ded18060"
             "104000260fd51040023d80020a1a698002279a15540602869a6000294a9e84034d3542d8176a17c0"
             "9a34068d18011a604193116517ce9bfcce4d7728323a15c3326d19a0937308b2b2309800");
     }},
    {"FuzzFoundShortPieceBeforeThreeEndMarks",
     [] {
         return QByteArray::fromHex(
             "425a6839314159265359af92177245385090fff9cd861772453850908f6b8cb783d4bda6c42ffb61"
             "38d273e1bd78ba37665e503000bb64834c4d3080c09a34070018011a6041931193083098009ea7a9"
             "a1a3133534da4f50f536177245385090a3d43f2a1c980098984c0991a309a0c009a604635309a617"
             "724538509004744c40f413011a49030d4b00c44a00a54dbaccbd4ccfc6a549d5f1578e1254333d62"
             "6f63168f639ab85cf6ca0a9044235991bbc586251d05a149132cc22d088cebd6af00001ad1804000"
             "4000260fd5102000324c000095313485090a67b1b720");
     }},
    // libbz2 never looks at the bits after the end marker's last one.
    {"PaddingBitsSet",
     [] {
         QByteArray bytes = severalBlocks();
         // The end magic takes 48 bits and the combined checksum 32, so this is the first bit
         // after the stream proper.
         const std::uint64_t end = markBits(severalBlocks()).back() + 80;
         // On a byte boundary the mask below would be 0xFF and would overwrite the last byte of
         // the checksum instead of padding, turning this into a different test. With end % 8 == 3
         // the mask is 0x1F, the five unused bits.
         if (end % 8 == 0) {
             throw std::logic_error("this stream ends on a byte boundary: no padding to set");
         }
         bytes[bytes.size() - 1] = static_cast<char>(bytes.back() | (0xFFu >> (end % 8)));
         return bytes;
     }},
};

class BlockDecoderOddArchives : public ::testing::TestWithParam<OddArchive> {};

TEST_P(BlockDecoderOddArchives, FailOrSucceedAsDecompressStreamDoes) {
    const QByteArray archive = GetParam().make();
    DecodePool pool(2);
    expectSameAsStream(archive, pool, byStream(archive), GetParam().name);
}

INSTANTIATE_TEST_SUITE_P(Archives, BlockDecoderOddArchives, ::testing::ValuesIn(kOddArchives),
                         [](const auto& row) { return std::string(row.param.name); });

// Cut short or damaged at offsets all over a stream of several blocks, at the bytes around every mark
// and at every byte of the end marker: never another verdict than decompressStream's.
enum class Harm { Cut, FlipLowBit, FlipHighBit };

class BlockDecoderSweep : public ::testing::TestWithParam<Harm> {};

TEST_P(BlockDecoderSweep, AgreesWithDecompressStream) {
    const QByteArray& archive = severalBlocks();
    std::vector<qsizetype> offsets;
    // The step must not be zero or the loop would not end; the archive has to be at least ten
    // bytes long.
    for (qsizetype at = 0; at < archive.size(); at += archive.size() / 10) {
        offsets.push_back(at);
    }
    for (const std::uint64_t bit : markBits(archive)) {
        // For a mark on a byte boundary the magic is bytes 0 to 5 and the checksum bytes 6 to 9.
        // The offsets touch the byte before, both ends of the magic and both ends of the checksum;
        // with a shifted mark the magic runs on into byte 6.
        for (const qsizetype d : {-1, 0, 5, 6, 9}) {
            offsets.push_back(static_cast<qsizetype>(bit / 8) + d);
        }
    }
    // The end magic and the combined checksum are 80 bits, which is ten bytes, or eleven when they
    // do not start on a byte boundary.
    for (qsizetype at = archive.size() - 11; at < archive.size(); ++at) {
        offsets.push_back(at);
    }
    DecodePool pool(2);
    for (const qsizetype at : offsets) {
        // flipped indexes the array directly, so an offset outside it has to be dropped. Offsets
        // that are in the list twice just get tested twice.
        if (at < 0 || at >= archive.size()) {
            continue;
        }
        // A cut at offset 0 leaves an empty source, which counts as a success with no bytes, so
        // not every harmed archive has to fail.
        const QByteArray harmed = GetParam() == Harm::Cut          ? archive.left(at)
                                  : GetParam() == Harm::FlipLowBit ? flipped(archive, at, '\x01')
                                                                   : flipped(archive, at, '\x80');
        expectSameAsStream(harmed, pool, byStream(harmed), "at byte " + std::to_string(at));
    }
}

INSTANTIATE_TEST_SUITE_P(Harms, BlockDecoderSweep,
                         ::testing::Values(Harm::Cut, Harm::FlipLowBit, Harm::FlipHighBit),
                         [](const auto& row) {
                             return std::string(row.param == Harm::Cut          ? "Cut"
                                                : row.param == Harm::FlipLowBit ? "FlipLowBit"
                                                                                : "FlipHighBit");
                         });

TEST(BlockDecoderMemory, KeepsBlocksInFlightAndHeldBytesWithinTheirBounds) {
    const auto& [archive, plain] = archiveNamed("RunsLongerThanWhatIsHeldBack");
    // More than six marks means at least six blocks before the end mark, enough to fill a window
    // of three and move it on. With fewer blocks the upper limit below would hold by itself.
    ASSERT_GT(markBits(archive).size(), 6u);
    for (const int threads : {1, 2, 3}) {
        DecodePool pool(threads);
        Bzip2BlockDecoder::Options options = alwaysParallel();
        options.blocksInFlight = 3;
        const Bzip2BlockDecoder decoder(pool, options);
        QByteArray bytes = archive;
        QBuffer source(&bytes);
        source.open(QIODevice::ReadOnly);
        QByteArray out;
        QBuffer target(&out);
        target.open(QIODevice::WriteOnly);

        const Bzip2BlockDecoder::Report report = decoder.decompress(source, target);

        ASSERT_EQ(report.outcome, Outcome::Done);
        EXPECT_TRUE(out == plain);
        EXPECT_LE(report.peakBlocksInFlight, 3);
        // The lower limit catches a decoder that takes one block at a time and so would meet the
        // upper one without effort. It holds for a single thread too, where a block waiting in the
        // queue counts as in flight.
        EXPECT_GE(report.peakBlocksInFlight, 2);
        EXPECT_LE(report.peakHeldBytes, decoder.heldBound());
        // The plain file has 24,000,000 bytes, so the bound must be under 12,000,000. Otherwise a
        // decoder that kept most of the output in memory would still pass the check above.
        EXPECT_LT(decoder.heldBound(), plain.size() / 2);
    }
}

// Counted from where the source stood; a source that the progress step moves is put back.
TEST(BlockDecoderProgress, CountsCompressedBytesOnTheCallingThreadUpToTheWhole) {
    const QByteArray archive = QByteArray("prefix") + severalBlocks();
    QByteArray bytes = archive;
    QBuffer source(&bytes);
    source.open(QIODevice::ReadOnly);
    // Six is the length of the word put in front. The decoder has to start where the source
    // stands, not at its beginning.
    source.seek(6);
    QByteArray out;
    QBuffer target(&out);
    target.open(QIODevice::WriteOnly);
    DecodePool pool(2);
    Bzip2BlockDecoder::Options options = alwaysParallel();
    // With no pause between reports the short archive still gives several of them.
    options.progressInterval = std::chrono::milliseconds(0);
    std::vector<qint64> shown;
    const auto caller = std::this_thread::get_id();
    bool elsewhere = false;
    options.progress = [&](qint64 consumed) {
        shown.push_back(consumed);
        elsewhere |= std::this_thread::get_id() != caller;
        // Moves the source away in the middle of the work. A decoder that trusted the position to
        // stay put would read the wrong bytes next and the comparison below would fail.
        source.seek(0);
    };

    ASSERT_EQ(Bzip2BlockDecoder(pool, options).decompress(source, target).outcome, Outcome::Done);

    EXPECT_TRUE(out == byStream(severalBlocks()).out);
    EXPECT_FALSE(elsewhere);
    ASSERT_GE(shown.size(), 3u);
    EXPECT_TRUE(std::is_sorted(shown.begin(), shown.end()));
    // The last report is the length of the stream alone, without the six bytes in front of it.
    EXPECT_EQ(shown.back(), severalBlocks().size());
}

TEST(BlockDecoderStop, EndsWithBlocksInFlightAndLeavesThePoolUsable) {
    const auto& [archive, plain] = archiveNamed("ManyBlocksOfText");
    DecodePool pool(2);
    Bzip2BlockDecoder::Options options = alwaysParallel();
    options.progressInterval = std::chrono::milliseconds(0);
    qint64 consumed = 0;
    options.progress = [&](qint64 value) { consumed = value; };
    // Asks for the stop as soon as some progress has been reported, so the stop comes when work is
    // under way rather than before the first block.
    options.stop = [&] { return consumed > 0; };

    const Decoded stopped = byBlocks(archive, pool, options);

    EXPECT_EQ(stopped.report.outcome, Outcome::Stopped);
    // Shorter than the whole shows that the decoder really broke off and did not finish first and
    // then report a stop.
    EXPECT_LT(stopped.out.size(), plain.size());
    // The same pool again, without a stop: blocks left over from the broken-off call must neither
    // block its threads nor get mixed into this output.
    const Decoded again = byBlocks(archive, pool);
    EXPECT_TRUE(again.ok);
    EXPECT_TRUE(again.out == plain);
}

// Bytes that can be read once, forward only, as from a pipe.
TEST(BlockDecoderTarget, ThatCannotBeWrittenFails) {
    QByteArray bytes = severalBlocks();
    QBuffer source(&bytes);
    source.open(QIODevice::ReadOnly);
    QByteArray out;
    QBuffer target(&out);
    // A buffer opened for reading refuses each write, so every block decodes well and the failure
    // has to come from the writing side.
    target.open(QIODevice::ReadOnly);
    DecodePool pool(2);
    EXPECT_EQ(Bzip2BlockDecoder(pool, alwaysParallel()).decompress(source, target).outcome, Outcome::Failed);
}

// Stands in for a pipe: QIODevice refuses to seek on a sequential device, so the decoder cannot go
// back to bytes it has already read.
class OneWayBytes : public QIODevice {
public:
    explicit OneWayBytes(QByteArray bytes) : bytes_(std::move(bytes)) { open(QIODevice::ReadOnly); }
    bool isSequential() const override { return true; }
    // QIODevice may have read ahead into its own buffer, and those bytes are counted by the base
    // class. Leaving them out would report too little while data is still waiting.
    qint64 bytesAvailable() const override { return bytes_.size() - at_ + QIODevice::bytesAvailable(); }

protected:
    qint64 readData(char* data, qint64 size) override {
        // At the end this gives 0, so nothing is copied and the position stays at the end.
        const qint64 n = std::min(size, bytes_.size() - at_);
        std::memcpy(data, bytes_.constData() + at_, static_cast<std::size_t>(n));
        at_ += n;
        return n;
    }
    qint64 writeData(const char*, qint64) override { return -1; }

private:
    QByteArray bytes_;
    qint64 at_ = 0;
};

// What goes to decompressStream alone: a small stream, a source that cannot seek, and a call
// from a job of the pool, which must never wait for the pool (one thread: it would wait for ever).
TEST(BlockDecoderAlone, SmallStreamsUnseekableSourcesAndCallsFromThePool) {
    const QByteArray& archive = severalBlocks();
    const QByteArray plain = byStream(archive).out;
    DecodePool pool(1);

    const Decoded small = byBlocks(archive, pool, Bzip2BlockDecoder::Options{});
    EXPECT_TRUE(small.report.alone);
    EXPECT_TRUE(small.out == plain);

    OneWayBytes source(archive);
    QByteArray out;
    QBuffer target(&out);
    target.open(QIODevice::WriteOnly);
    // The threshold is 0 here, so size is no reason to go alone; what decides is that the source
    // cannot seek.
    const auto report = Bzip2BlockDecoder(pool, alwaysParallel()).decompress(source, target);
    EXPECT_TRUE(report.alone);
    EXPECT_EQ(report.outcome, Outcome::Done);
    EXPECT_TRUE(out == plain);

    std::promise<Decoded> fromJob;
    // The job uses the locals by reference, which holds because this thread waits for the result
    // before it goes on.
    pool.post([&] { fromJob.set_value(byBlocks(archive, pool)); }, DecodePool::Lane::File);
    const Decoded inside = fromJob.get_future().get();
    EXPECT_TRUE(inside.report.alone);
    EXPECT_TRUE(inside.out == plain);
}

// One pool for both kinds of work: a large archive block by block from this thread while small
// archives are unpacked whole as file jobs on the same threads.
TEST(DecodePool, RunsWholeFilesBesideTheBlocksOfALargeOne) {
    const auto& [large, largePlain] = archiveNamed("ManyBlocksOfText");
    std::vector<QByteArray> plains;
    std::vector<QByteArray> archives;
    for (quint32 i = 0; i < 12; ++i) {
        plains.push_back(wordText(20000 + 3000 * i, 30 + i));
        archives.push_back(libbz2(plains.back(), 9));
    }
    // Sized in advance so that each job writes to an element of its own: nothing is moved in
    // memory and no lock is needed.
    std::vector<QByteArray> outs(archives.size());
    // char and not bool, because std::vector<bool> packs neighbouring entries into one word and
    // jobs on different threads would then write to the same memory.
    std::vector<char> oks(archives.size(), 0);
    std::latch done(static_cast<std::ptrdiff_t>(archives.size()));
    DecodePool pool(3);
    for (std::size_t i = 0; i < archives.size(); ++i) {
        pool.post(
            [&, i] {
                QBuffer source(&archives[i]);
                source.open(QIODevice::ReadOnly);
                QBuffer target(&outs[i]);
                target.open(QIODevice::WriteOnly);
                oks[i] = decompressStream(source, target) ? 1 : 0;
                // Comes after the results are stored, so once wait returns below, this thread sees
                // all of them.
                done.count_down();
            },
            DecodePool::Lane::File);
    }

    // The small files are already posted, so the blocks have to make their way on threads that are
    // busy with other work.
    const Decoded blocks = byBlocks(large, pool);

    EXPECT_TRUE(blocks.ok);
    EXPECT_TRUE(blocks.out == largePlain);
    done.wait();
    for (std::size_t i = 0; i < archives.size(); ++i) {
        EXPECT_TRUE(oks[i] && outs[i] == plains[i]) << "file " << i;
    }
}

TEST(DecodePool, StartsQueuedBlockJobsBeforeQueuedFileJobs) {
    // With one thread jobs run strictly one after another, so the recorded order is the order in
    // which the pool picked them.
    DecodePool pool(1);
    std::promise<void> gate;
    std::shared_future<void> open = gate.get_future().share();
    std::mutex lock;
    std::vector<std::string> order;
    const auto record = [&](std::string name) {
        std::lock_guard guard(lock);
        order.push_back(std::move(name));
    };
    // Holds the only thread until everything is queued. Should the thread wake late and take a
    // block job first, the recorded order is still the same, because this job comes before the
    // other file jobs in its lane.
    pool.post([open] { open.wait(); }, DecodePool::Lane::File);
    pool.post([&] { record("file 1"); }, DecodePool::Lane::File);
    pool.post([&] { record("block 1"); }, DecodePool::Lane::Block);
    pool.post([&] { record("file 2"); }, DecodePool::Lane::File);
    pool.post([&] { record("block 2"); }, DecodePool::Lane::Block);
    std::promise<void> finished;
    // Posted last into the lane that is served last, so when it runs, the four recorded jobs are
    // done and order can be read without the lock.
    pool.post([&] { finished.set_value(); }, DecodePool::Lane::File);
    gate.set_value();
    finished.get_future().wait();
    EXPECT_EQ(order, (std::vector<std::string>{"block 1", "block 2", "file 1", "file 2"}));
}

}  // namespace
}  // namespace korvalen::test
