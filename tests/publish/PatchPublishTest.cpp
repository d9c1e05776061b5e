// The publisher's patches: made for changed entries from their last versions, each turning its old
// version into the new one; kept only when clearly smaller than the archive; carried forward while
// the entry stays; never for entries fetched once; the older versions' archives kept no longer than
// they are needed. And a launcher that knows nothing of patches updates from such a publication
// exactly as before.
#include "PublishFixture.h"
#include "TestServer.h"
#include "platform/Digest.h"
#include "platform/FilePatch.h"
#include "update/Manifest.h"

namespace korvalen::test {
namespace {

// Each test publishes a source folder, changes it, publishes again under a higher timestamp and
// looks for patches in the manifest and beside the archives. Contents are seeded random bytes,
// which bzip2 cannot shrink, so an archive is about as large as its file and a patch's size
// follows from how much changed. rewritten sets that amount: it replaces one 4 KiB block in forty,
// from a start that depends on the seed, then inserts 10000 bytes a third of the way in, which
// shifts the rest. For 3 MiB and seed 2 that is 20 blocks, 91920 new bytes, about 3 percent.
QByteArray rewritten(QByteArray bytes, quint32 seed) {
    for (qsizetype at = 4096 * (seed % 7); at + 4096 <= bytes.size(); at += 4096 * 40) {
        bytes.replace(at, 4096, randomBytes(4096, seed + static_cast<quint32>(at)));
    }
    return bytes.insert(bytes.size() / 3, randomBytes(10000, seed));
}

class PatchPublish : public PublishTest {
protected:
    File entry(const QString& path) const {
        const WorkList list =
            ManifestDocument::parse(readFile(current_ + QStringLiteral("/files.xml"))).entries(1);
        for (const File& f : list) {
            if (f.path == path) {
                return f;
            }
        }
        // The failure is recorded here because the caller goes on with the empty File, and a check
        // that an entry has no patches would otherwise pass for an entry that is missing.
        ADD_FAILURE() << "no entry " << path.toStdString();
        return {};
    }

    // Every patch of the entry is what its element says and turns its old version into the file.
    void expectPatches(const QString& path, const QList<QByteArray>& olds, const QByteArray& now) {
        SCOPED_TRACE(path.toStdString());
        // The manifest separates folders with backslashes, the files on disk with slashes, so the
        // lookup converts while patchName below gets the path as it came.
        const File f = entry(QString(path).replace(u'/', u'\\'));
        // Stops this helper before f.patches[i] can run past the end; the calling test still goes
        // on.
        ASSERT_EQ(f.patches.size(), olds.size());
        for (qsizetype i = 0; i < olds.size(); ++i) {
            const EntryPatch& p = f.patches[i];
            EXPECT_EQ(p.from, md5Hex(olds[i])) << "newest version first";
            const QString file = current_ + u'/' + patchName(path, p.from);
            const QByteArray bytes = readFile(file);
            EXPECT_EQ(p.size, bytes.size());
            EXPECT_EQ(p.sha256, Digest::hexOf(Digest::Algorithm::Sha256, bytes));
            // f.size is the size of the archive, not of the plain file: a patch has to stay below
            // half of what a full download costs.
            EXPECT_LT(2 * p.size, f.size);
            writeFile(temp_.filePath(QStringLiteral("old")), olds[i]);
            FilePatch::apply(temp_.filePath(QStringLiteral("old")), file,
                             temp_.filePath(QStringLiteral("new")), now.size());
            // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of binary
            // data.
            EXPECT_TRUE(readFile(temp_.filePath(QStringLiteral("new"))) == now);
        }
    }

    // Upper case matters: the digest is compared as text with p.from and is also part of the
    // patch's file name.
    static QString md5Hex(const QByteArray& bytes) {
        return Digest::hexOf(Digest::Algorithm::Md5, bytes).toUpper();
    }

    // Gives 0 for a missing folder as well as for an empty one, so a test that needs the folder
    // gone has to check that separately.
    qsizetype basesHeld() const {
        return QDir(out_ + QStringLiteral("/bases")).entryList({QStringLiteral("*.bz2")}, QDir::Files).size();
    }
};

// One chain of seven publications. Each step relies on the history the earlier ones left, so steps
// cannot be moved or dropped without changing the expected lists.
TEST_F(PatchPublish, ChangedEntriesGetPatchesFromTheirLastVersions) {
    const QByteArray v1 = randomBytes(3 << 20, 1);
    const QByteArray v2 = rewritten(v1, 2);
    const QByteArray v3 = rewritten(v2, 3);
    const QByteArray v4 = rewritten(v3, 4);
    put(QStringLiteral("data/big.pak"), v1);
    put(QStringLiteral("config/options.ini"), randomBytes(200'000, 5));
    PublishOptions options;
    options.once = {QStringLiteral("config/**")};
    options.timestamp = 1;
    publish(options);
    EXPECT_TRUE(entry(QStringLiteral("data\\big.pak")).patches.isEmpty());

    put(QStringLiteral("data/big.pak"), v2);
    // The same seed gives the published bytes again, of which 18192 change or are added. That is a
    // small share of 200000, so it is the once pattern, not the size, that keeps a patch away.
    put(QStringLiteral("config/options.ini"), rewritten(randomBytes(200'000, 5), 6));
    options.timestamp = 2;
    EXPECT_EQ(publish(options).patches, 1);
    expectPatches(QStringLiteral("data/big.pak"), {v1}, v2);
    EXPECT_TRUE(entry(QStringLiteral("config\\options.ini")).patches.isEmpty()) << "fetched only once";

    put(QStringLiteral("data/big.pak"), v3);
    options.timestamp = 3;
    publish(options);
    expectPatches(QStringLiteral("data/big.pak"), {v2, v1}, v3);

    // Unchanged: the same patches, linked forward.
    put(QStringLiteral("other.txt"), "new file");
    const QString patchFile =
        current_ + QStringLiteral("/data/big.pak.") + md5Hex(v1) + QStringLiteral(".zst");
    const Identity before = identity(patchFile);
    options.timestamp = 4;
    const PublishSummary carried = publish(options);
    // The count covers patches carried over, not just those newly made.
    EXPECT_EQ(carried.patches, 2);
    expectPatches(QStringLiteral("data/big.pak"), {v2, v1}, v3);
    // The path leads through current to the new generation, so an equal inode means a hard link
    // and not a copy.
    EXPECT_EQ(identity(patchFile).inode, before.inode);

    // Two versions back is the limit: v1 falls out, and so does its archive among the bases.
    put(QStringLiteral("data/big.pak"), v4);
    options.timestamp = 5;
    publish(options);
    expectPatches(QStringLiteral("data/big.pak"), {v3, v2}, v4);
    EXPECT_EQ(basesHeld(), 1) << "only v3's archive waits for the next change";

    // A file changed back to a version it had: no patch from the content it now has.
    put(QStringLiteral("data/big.pak"), v3);
    options.timestamp = 6;
    publish(options);
    // The two versions back are v4 and v3. v3 equals the present content and is skipped, and v2
    // does not move up to take its place.
    expectPatches(QStringLiteral("data/big.pak"), {v4}, v3);

    put(QStringLiteral("data/big.pak"), v1);
    options.timestamp = 7;
    options.patchDepth = 0;
    EXPECT_EQ(publish(options).patches, 0);
    EXPECT_TRUE(entry(QStringLiteral("data\\big.pak")).patches.isEmpty());
    EXPECT_FALSE(QFileInfo::exists(out_ + QStringLiteral("/bases")));
}

TEST_F(PatchPublish, APatchNotClearlySmallerThanTheArchiveIsLeftOut) {
    put(QStringLiteral("noise.bin"), randomBytes(1 << 20, 11));
    PublishOptions options;
    options.timestamp = 1;
    publish(options);
    put(QStringLiteral("noise.bin"), randomBytes(1 << 20, 12));  // nothing in common
    options.timestamp = 2;
    EXPECT_EQ(publish(options).patches, 0);
    EXPECT_TRUE(entry(QStringLiteral("noise.bin")).patches.isEmpty());
    // The file lies at the top level, so a patch made and then rejected would show up in this
    // listing.
    EXPECT_TRUE(QDir(current_).entryList({QStringLiteral("*.zst")}, QDir::Files).isEmpty());
}

TEST_F(PatchPublish, APatchDamagedInPlaceIsNotCarriedForward) {
    const QByteArray v1 = randomBytes(2 << 20, 31);
    put(QStringLiteral("big.pak"), v1);
    PublishOptions options;
    options.timestamp = 1;
    publish(options);
    put(QStringLiteral("big.pak"), rewritten(v1, 32));
    options.timestamp = 2;
    ASSERT_EQ(publish(options).patches, 1);
    const QString file = current_ + QStringLiteral("/big.pak.") + md5Hex(v1) + QStringLiteral(".zst");
    QByteArray bytes = readFile(file);
    // One flipped bit leaves the size as recorded, so the content itself has to be checked.
    bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 1);
    QFile::remove(file);  // the previous generation keeps its own link
    writeFile(file, bytes);
    put(QStringLiteral("other.txt"), "changed elsewhere");
    options.timestamp = 3;
    // Zero also means that the dropped patch is not made again from v1 in the same run.
    EXPECT_EQ(publish(options).patches, 0);
    EXPECT_TRUE(entry(QStringLiteral("big.pak")).patches.isEmpty());
    EXPECT_FALSE(QFileInfo::exists(file));
}

TEST_F(PatchPublish, ALauncherThatIgnoresPatchesUpdatesAsBefore) {
    const QString update = binary("korvalen-update");
    if (!QFileInfo(update).isExecutable()) {
        GTEST_SKIP() << "korvalen-update is not built yet";
    }
    const QByteArray v1 = randomBytes(2 << 20, 21);
    put(QStringLiteral("data/big.pak"), v1);
    put(QStringLiteral("keep.txt"), "same");
    PublishOptions options;
    options.timestamp = 1;
    publish(options);
    const QString game = temp_.filePath(QStringLiteral("game"));
    writeFile(game + QStringLiteral("/data/big.pak"), v1);
    writeFile(game + QStringLiteral("/keep.txt"), "same");
    put(QStringLiteral("data/big.pak"), rewritten(v1, 22));
    options.timestamp = 2;
    // Without a patch on offer, the update below would prove nothing about a launcher that passes
    // patches by.
    ASSERT_EQ(publish(options).patches, 1);

    TestServer server;
    server.serveDirectory(current_);
    server.start();
    const ToolRun run =
        runProgram(update, {QStringLiteral("--base-url"), server.baseUrl(), QStringLiteral("--dir"), game});
    ASSERT_EQ(run.exitCode, 0) << run.out.toStdString() << run.err.toStdString();
    std::map<QString, QByteArray> updated = tree(game);
    // data.dat is absent from the source folder, so it is taken out before the trees are compared.
    // The comparison then also catches files left behind in the game folder.
    updated.erase(QStringLiteral("data.dat"));
    EXPECT_TRUE(updated == tree(source_));
}

}  // namespace
}  // namespace korvalen::test
