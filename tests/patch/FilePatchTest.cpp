/*
 * Makes binary patches between pairs of generated files, applies them and compares the result with
 * the new version, byte for byte. The fixture keeps its files in one temporary directory under
 * fixed names, so a later step reads what an earlier one wrote and a second round trip in the same
 * test overwrites the first. Other tests damage a patch or its reference, or pass special files
 * and oversized ones, and expect PatchError. Two tests lean on the system, on the zstd tool and on
 * the right to mount a tmpfs, and are skipped without them.
 */
#include "platform/FilePatch.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "Archives.h"

namespace korvalen::test {
namespace {

// 2^40 bytes, far above any result here, so where it is passed a refusal has to come from
// something other than the cap.
constexpr qint64 kNoCap = qint64(1) << 40;

// A file's versions in the forms a game's packed files change: pages rewritten in place, bytes
// inserted, the file cut or grown.
QByteArray rewritePages(QByteArray bytes, int every, quint32 seed) {
    // The step counts pages, not bytes: with every = 100, a 4 MiB input of 1024 pages gets new
    // bytes in pages 0, 100, ... 1000, which is 11 pages or 45,056 bytes. The inputs here are
    // whole multiples of 4096 bytes, so the size does not change.
    for (qsizetype page = 0; page * 4096 < bytes.size(); page += every) {
        const QByteArray fresh = sampleBytes(4096, seed + static_cast<quint32>(page));
        bytes.replace(page * 4096, std::min<qsizetype>(4096, bytes.size() - page * 4096), fresh);
    }
    return bytes;
}

class FilePatchTest : public ::testing::Test {
protected:
    QString path(const char* name) const { return dir_.filePath(QString::fromLatin1(name)); }

    // Writes both versions, makes the patch and applies it; returns the patch's size.
    qint64 roundTrip(const QByteArray& oldBytes, const QByteArray& newBytes) {
        EXPECT_TRUE(writeFile(path("old"), oldBytes));
        EXPECT_TRUE(writeFile(path("new"), newBytes));
        // make returns the size of the patch file it wrote, which the next line checks against the
        // disk.
        const qint64 size = FilePatch::make(path("old"), path("new"), path("patch"));
        EXPECT_EQ(size, QFileInfo(path("patch")).size());
        // The cap is exactly the size of the result, so each round trip also shows that a result
        // equal to the cap is allowed.
        EXPECT_EQ(FilePatch::apply(path("old"), path("patch"), path("out"), newBytes.size()),
                  newBytes.size());
        // Compared inside EXPECT_TRUE, so a mismatch does not print megabytes of binary data.
        EXPECT_TRUE(readFile(path("out")) == newBytes);
        return size;
    }

    // Only a PatchError counts as a refusal; another exception or a normal return fails the test.
    // A failed ASSERT leaves just this helper, and the calling test goes on with its next case.
    void expectRefused(const QByteArray& patch, const QByteArray& reference, qint64 cap, const char* what) {
        SCOPED_TRACE(what);
        ASSERT_TRUE(writeFile(path("bad"), patch));
        ASSERT_TRUE(writeFile(path("ref"), reference));
        EXPECT_THROW(FilePatch::apply(path("ref"), path("bad"), path("out"), cap), PatchError);
    }

    QTemporaryDir dir_;
};

TEST_F(FilePatchTest, RoundTripsCarryOnlyWhatChanged) {
    const QByteArray base = sampleBytes(4 << 20, 7);
    QByteArray inserted = base;
    // Everything after the first MiB moves by 100,000 bytes, which is no multiple of 4096, so
    // comparing pages at equal offsets would find nothing in common there.
    inserted.insert(1 << 20, sampleBytes(100'000, 8));
    struct Case {
        const char* name;
        QByteArray oldBytes;
        QByteArray newBytes;
        // An upper bound with room for overhead, not an exact size. The rewritten pages bring
        // 45,056 new bytes against a limit of 120,000, while the whole file is 4 MiB.
        qint64 largestPatch;
    };
    const Case cases[] = {
        {"pages rewritten in place", base, rewritePages(base, 100, 9), 120'000},
        {"bytes inserted", base, inserted, 180'000},
        {"unchanged", base, base, 2'000},
        {"cut short", base, base.left(3 << 20), 2'000},
        {"grown at the end", base, base + sampleBytes(50'000, 10), 100'000},
        {"from nothing", QByteArray(), sampleBytes(10'000, 11), 20'000},
        {"to nothing", base, QByteArray(), 100},
        {"both empty", QByteArray(), QByteArray(), 100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_LE(roundTrip(c.oldBytes, c.newBytes), c.largestPatch);
    }
}

TEST_F(FilePatchTest, AReferenceFarBackIsFound) {
    // A match 40 MB back, beyond the window zstd picks for a file of this size on its own: the
    // window must cover the reference as the patch mode sets it.
    QByteArray oldBytes = sampleBytes(40 << 20, 21);
    // The last MiB of the old file comes first and its first MiB last, with only 1000 new bytes
    // between them. With the reference lying directly before the output, the final part has to be
    // copied from 41 MiB + 1000 bytes back.
    QByteArray newBytes = oldBytes.right(1 << 20) + sampleBytes(1000, 22) + oldBytes.left(1 << 20);
    EXPECT_LE(roundTrip(oldBytes, newBytes), 20'000);
}

TEST_F(FilePatchTest, ThePatchIsOneZstdFrameThatZstdItselfApplies) {
    const QString zstd = QStandardPaths::findExecutable(QStringLiteral("zstd"));
    if (zstd.isEmpty()) {
        GTEST_SKIP() << "zstd is not installed (scripts/deps)";
    }
    const QByteArray oldBytes = sampleBytes(2 << 20, 71);
    QByteArray newBytes = rewritePages(oldBytes, 30, 72);
    newBytes.insert(12345, sampleBytes(5000, 73));
    roundTrip(oldBytes, newBytes);
    QProcess process;
    // The old file is passed as the reference, and --long=31 lets the decoder accept a window of
    // up to 2^31 bytes. -f overwrites without asking, so the tool cannot stop at a prompt.
    process.start(zstd, {QStringLiteral("-q"), QStringLiteral("-f"), QStringLiteral("-d"),
                         QStringLiteral("--long=31"), QStringLiteral("--patch-from=") + path("old"),
                         path("patch"), QStringLiteral("-o"), path("by-zstd")});
    ASSERT_TRUE(process.waitForFinished(60000));
    ASSERT_EQ(process.exitCode(), 0) << process.readAllStandardError().toStdString();
    EXPECT_TRUE(readFile(path("by-zstd")) == newBytes);
}

TEST_F(FilePatchTest, HostilePatchesAreErrors) {
    const QByteArray oldBytes = sampleBytes(1 << 20, 31);
    const QByteArray newBytes = rewritePages(oldBytes, 20, 32);
    ASSERT_TRUE(writeFile(path("old"), oldBytes));
    ASSERT_TRUE(writeFile(path("new"), newBytes));
    FilePatch::make(path("old"), path("new"), path("patch"));
    const QByteArray patch = readFile(path("patch"));
    // The cuts and flips below need a patch long enough for its header, middle and end to be
    // different places.
    ASSERT_GT(patch.size(), 1000);

    const auto flipped = [&](qsizetype at) {
        QByteArray damaged = patch;
        // XOR with a nonzero value changes the byte whatever it was, so no case can pass an
        // undamaged patch by chance.
        damaged[at] = static_cast<char>(damaged[at] ^ 0x5A);
        return damaged;
    };
    const qint64 size = newBytes.size();
    expectRefused(QByteArray(), oldBytes, size, "empty");
    expectRefused(patch.left(3), oldBytes, size, "cut inside the magic number");
    expectRefused(patch.left(8), oldBytes, size, "cut inside the header");
    expectRefused(patch.left(patch.size() / 2), oldBytes, size, "cut in the middle");
    expectRefused(patch.chopped(1), oldBytes, size, "without its last byte");
    expectRefused(patch + "x", oldBytes, size, "a byte after its end");
    // zstd itself treats frames placed one after another as valid input, so this case needs a
    // check of its own for data after the first frame.
    expectRefused(patch + patch, oldBytes, size, "twice");
    expectRefused(flipped(patch.size() / 2), oldBytes, size, "damaged in the middle");
    // A zstd frame with a checksum ends in its four bytes, so the second byte from the end lies
    // inside it.
    expectRefused(flipped(patch.size() - 2), oldBytes, size, "damaged checksum");
    expectRefused(flipped(0), oldBytes, size, "damaged magic number");
    // A frame's matches count backwards from the output, so one byte more or less at the end of
    // the reference shifts what they copy. With a reference of the right size but other contents,
    // the size says nothing, and the wrong bytes have to be noticed in another way.
    expectRefused(patch, oldBytes.chopped(1), size, "a reference one byte short");
    expectRefused(patch, oldBytes + "y", size, "a reference one byte longer");
    expectRefused(patch, rewritePages(oldBytes, 7, 33), size, "a reference of the same size, other bytes");
    expectRefused(patch, oldBytes, size - 1, "a result above the cap");
    expectRefused(sampleBytes(4096, 34), oldBytes, size, "not a patch at all");

    // Frames that zstd reads but no patch of ours is: without the result's size, without a
    // checksum, a skippable frame.
    const auto frame = [&](bool contentSize, bool checksum) {
        ZSTD_CCtx* cctx = ZSTD_createCCtx();
        ZSTD_CCtx_setParameter(cctx, ZSTD_c_contentSizeFlag, contentSize ? 1 : 0);
        ZSTD_CCtx_setParameter(cctx, ZSTD_c_checksumFlag, checksum ? 1 : 0);
        QByteArray out(static_cast<qsizetype>(ZSTD_compressBound(newBytes.size())), '\0');
        ZSTD_outBuffer o{out.data(), static_cast<size_t>(out.size()), 0};
        ZSTD_inBuffer i{newBytes.constData(), static_cast<size_t>(newBytes.size()), 0};
        // The call returns how much is still to be flushed, and 0 once the frame is complete. An
        // output buffer of ZSTD_compressBound bytes has room for the whole frame, so the loop
        // cannot stall on a full buffer.
        while (ZSTD_compressStream2(cctx, &o, &i, ZSTD_e_end) != 0) {
        }
        ZSTD_freeCCtx(cctx);
        return out.left(static_cast<qsizetype>(o.pos));
    };
    // The control for the two cases after it: the same frame with both options on is accepted, so
    // their refusal comes from the option left out.
    ASSERT_TRUE(writeFile(path("plain"), frame(true, true)));
    EXPECT_EQ(FilePatch::apply(path("old"), path("plain"), path("out"), size), size)
        << "a frame that uses no reference is a valid patch too";
    expectRefused(frame(false, true), oldBytes, size, "no result size");
    expectRefused(frame(true, false), oldBytes, size, "no checksum");
    // The length is given because the bytes contain zeros, at which a plain C string would end: 8
    // bytes of header and 4 of content make 12. The literal is split before "abcd" because those
    // letters are hex digits and would otherwise be read as part of the last \x escape.
    QByteArray skippable(
        "\x50\x2A\x4D\x18\x04\x00\x00\x00"
        "abcd",
        12);
    expectRefused(skippable + patch, oldBytes, size, "a skippable frame first");
}

TEST_F(FilePatchTest, FilesThatAreNotRegularAreRefused) {
    ASSERT_TRUE(writeFile(path("file"), sampleBytes(1000, 41)));
    ASSERT_EQ(::mkfifo(QFile::encodeName(path("fifo")).constData(), 0600), 0);
    FilePatch::make(path("file"), path("file"), path("patch"));
    // Neither waits for a writer of the FIFO.
    EXPECT_THROW(FilePatch::make(path("fifo"), path("file"), path("p2")), PatchError);
    EXPECT_THROW(FilePatch::apply(path("fifo"), path("patch"), path("out"), kNoCap), PatchError);
    EXPECT_THROW(FilePatch::apply(path("file"), path("fifo"), path("out"), kNoCap), PatchError);
    EXPECT_THROW(FilePatch::make(dir_.path(), path("file"), path("p2")), PatchError);
    EXPECT_THROW(FilePatch::make(path("missing"), path("file"), path("p2")), PatchError);
    // The result never follows a link placed where it goes.
    ASSERT_EQ(
        ::symlink(QFile::encodeName(path("file")).constData(), QFile::encodeName(path("link")).constData()),
        0);
    // The link points at the reference itself, so following it would open that file for writing.
    // The size checked next shows that it was not truncated.
    EXPECT_THROW(FilePatch::apply(path("file"), path("patch"), path("link"), kNoCap), PatchError);
    EXPECT_EQ(readFile(path("file")).size(), 1000);
}

TEST_F(FilePatchTest, FilesAboveTheReferenceLimitGetNoPatch) {
    ASSERT_TRUE(writeFile(path("small"), sampleBytes(1000, 51)));
    QFile big(path("big"));
    ASSERT_TRUE(big.open(QIODevice::WriteOnly));
    // One byte above the limit, the smallest size that must be refused, tried below as the old
    // file and then as the new one.
    ASSERT_TRUE(big.resize(FilePatch::kReferenceLimit + 1));  // sparse: nothing is read
    big.close();
    EXPECT_THROW(FilePatch::make(path("big"), path("small"), path("patch")), PatchError);
    EXPECT_THROW(FilePatch::make(path("small"), path("big"), path("patch")), PatchError);
    EXPECT_TRUE(FilePatch::patchable(FilePatch::kReferenceLimit, FilePatch::kReferenceLimit));
    // The limit itself is still allowed. One byte more on one side is enough to refuse, even when
    // the other side is empty.
    EXPECT_FALSE(FilePatch::patchable(FilePatch::kReferenceLimit + 1, 0));
}

TEST(FilePatchMemory, EstimatesGrowWithTheFileAndStayBounded) {
    const qint64 small = FilePatch::makeMemory(1 << 20, 1 << 20, {});
    const qint64 large = FilePatch::makeMemory(qint64(1) << 30, qint64(1) << 30, {});
    const qint64 largest = FilePatch::makeMemory(FilePatch::kReferenceLimit, FilePatch::kReferenceLimit, {});
    EXPECT_GT(small, 0);
    EXPECT_LT(small, large);
    // Equality is accepted here, as the estimate may stop growing before the limit is reached. The
    // bound below is 320 MiB.
    EXPECT_LE(large, largest);
    EXPECT_LT(largest, qint64(320) << 20);
}

TEST_F(FilePatchTest, AResultTheDiskCannotHoldIsAnErrorBeforeItIsWritten) {
    const QString disk = path("disk");
    QDir().mkpath(disk);
    // Mounting needs privileges that an ordinary test run often lacks, hence the skip. The file
    // system holds 1 MiB while the result is 3 MiB, so it can never fit.
    if (::mount("korvalen-test", QFile::encodeName(disk).constData(), "tmpfs", 0, "size=1m") != 0) {
        GTEST_SKIP() << "cannot mount a small tmpfs here: " << std::strerror(errno);
    }
    const QByteArray oldBytes = sampleBytes(3 << 20, 61);
    ASSERT_TRUE(writeFile(path("old"), oldBytes));
    ASSERT_TRUE(writeFile(path("new"), rewritePages(oldBytes, 50, 62)));
    FilePatch::make(path("old"), path("new"), path("patch"));
    // Called with kNoCap, so the cap is not what refuses the result. The old file and the patch
    // lie outside the small disk, which has to hold only the output.
    EXPECT_THROW(FilePatch::apply(path("old"), path("patch"), disk + QStringLiteral("/out"), kNoCap),
                 PatchError);
    ::umount2(QFile::encodeName(disk).constData(), MNT_DETACH);
}

}  // namespace
}  // namespace korvalen::test
