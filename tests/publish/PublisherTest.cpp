// The manifest as the launcher reads it, and what a second publication into the same folder keeps,
// rewrites and removes.
#include "PublishFixture.h"
#include "update/Manifest.h"

#include <QCryptographicHash>
#include <QSaveFile>

#include <functional>

#include <gmock/gmock.h>

namespace korvalen::test {
namespace {

using ::testing::HasSubstr;

// Publishes source trees and checks the outcome from several sides: the parsed manifest, the
// archives unpacked with libbz2, and the counts in the returned summary. The incremental tests
// record inode and modification time of each archive after a first publication, which tells a kept
// archive from a remade one; the republishing tests build on them and damage the result before the
// next run. The generation tests look at the output folder itself, where current is a link to a
// folder named after its timestamp. The timestamp cases call the choosing function alone and touch
// no disk.
ManifestDocument readManifest(const QString& out) {
    return ManifestDocument::parse(readFile(out + QStringLiteral("/files.xml")));
}

class PublishManifest : public PublishTest {};

TEST_F(PublishManifest, ReadsBackAsTheLauncherReadsIt) {
    // Random bytes do not compress, and at this length they need at least four bzip2 blocks, whose
    // plain size is at most 900000 bytes.
    const QByteArray big = randomBytes(3 * 1000 * 1000 + 17, 1);
    put(QStringLiteral("game.bin"), big);
    put(QStringLiteral("Zeta.txt"), "upper case sorts before lower case");
    put(QStringLiteral("data/maps/a b.dat"), QByteArray(100000, 'a'));
    put(QStringLiteral("data/maps/\u00e9t\u00e9 & <co> \"q\".txt"), "escaped in the manifest");
    // An empty file still gets an archive: a complete bzip2 stream that unpacks to nothing.
    put(QStringLiteral("data/empty"), {});
    put(QStringLiteral("data-x"), "'-' sorts before '/'");
    put(QStringLiteral("config/settings.ini"), "once");
    put(QStringLiteral("config/keys.dat"), "critical and once");
    put(QStringLiteral("bin/run.exe"), "critical");
    put(QStringLiteral(".hidden"), "published too");
    // The target is relative to bin/, where the link lies. The entry is expected to carry the
    // content of the file it points to, under the link's own path.
    QFile::link(QStringLiteral("../data/maps/a b.dat"), src(QStringLiteral("bin/link.dat")));
    const QString launcher = temp_.filePath(QStringLiteral("korvalen"));
    writeFile(launcher, "the launcher's build");

    PublishOptions options;
    // keys.dat matches a pattern in both lists, so the two flags have to be independent of each
    // other. settings.ini in the same folder must come out as once but not critical.
    options.critical = {QStringLiteral("**/*.exe"), QStringLiteral("config/keys.dat")};
    options.once = {QStringLiteral("config/*")};
    // The launcher lies outside the source folder, so it adds an entry of its own to the eleven
    // source files.
    options.self = launcher;
    options.jobs = 3;
    const PublishSummary summary = publish(options);

    const QByteArray raw = readFile(current_ + QStringLiteral("/files.xml"));
    // Looked at in the raw bytes because XML allows its declaration nowhere but at the very start.
    EXPECT_TRUE(raw.startsWith(R"(<?xml version="1.0" encoding="UTF-8"?>)")) << raw.left(60).toStdString();

    const ManifestDocument doc = readManifest(current_);
    EXPECT_EQ(doc.timestamp(), summary.timestamp);

    const std::optional<File> self = doc.selfEntry();
    ASSERT_TRUE(self.has_value());
    EXPECT_EQ(self->path, QStringLiteral("korvalen"));
    QString md5;
    ASSERT_TRUE(fileMd5Hex(launcher, md5));
    EXPECT_EQ(self->hash, md5);
    // The size in the manifest is that of the archive, while the hash above is taken over the
    // unpacked file.
    EXPECT_EQ(self->size, QFileInfo(current_ + QStringLiteral("/korvalen.bz2")).size());
    EXPECT_EQ(unpack(current_ + QStringLiteral("/korvalen.bz2")), "the launcher's build");

    const WorkList entries = doc.entries(2);
    QStringList paths;
    for (const File& f : entries) {
        paths << f.path;
    }
    // The order goes by character code, not by language rules: '.' (0x2E) before 'Z' (0x5A) before
    // 'b' (0x62). data-x precedes the files in data because '-' is 0x2D and '/' is 0x2F.
    EXPECT_EQ(paths,
              (QStringList{
                  QStringLiteral(".hidden"), QStringLiteral("Zeta.txt"), QStringLiteral("bin\\link.dat"),
                  QStringLiteral("bin\\run.exe"), QStringLiteral("config\\keys.dat"),
                  QStringLiteral("config\\settings.ini"), QStringLiteral("data-x"),
                  QStringLiteral("data\\empty"), QStringLiteral("data\\maps\\a b.dat"),
                  QStringLiteral("data\\maps\\\u00e9t\u00e9 & <co> \"q\".txt"), QStringLiteral("game.bin")}));

    // The totals start with the launcher because entries() does not list it, although the summary
    // counts it.
    qint64 archives = self->size;
    qint64 plain = QFileInfo(launcher).size();
    for (const File& f : entries) {
        SCOPED_TRACE(f.path.toStdString());
        // Manifest paths carry backslashes; src and archive need slashes to find the files on
        // disk.
        const QString relative = QString(f.path).replace(u'\\', u'/');
        ASSERT_TRUE(fileMd5Hex(src(relative), md5));
        EXPECT_EQ(f.hash, md5);
        EXPECT_EQ(f.size, QFileInfo(archive(relative)).size());
        EXPECT_EQ(unpack(archive(relative)), readFile(src(relative)));
        EXPECT_EQ(f.critical, relative == u"bin/run.exe" || relative == u"config/keys.dat");
        EXPECT_EQ(f.once, relative.startsWith(u"config/"));
        archives += f.size;
        plain += QFileInfo(src(relative)).size();
    }
    // Eleven source files and the launcher. Nothing was published before, so all twelve are
    // compressed and none is kept.
    EXPECT_EQ(summary.files, 12);
    EXPECT_EQ(summary.compressed, 12);
    EXPECT_EQ(summary.bytesOut, archives);
    EXPECT_EQ(summary.bytesIn, plain);
}

TEST_F(PublishManifest, SelfThatIsAlsoASourceFileSharesOneArchive) {
    put(QStringLiteral("korvalen"), "the launcher ships in the game folder");
    PublishOptions options;
    // Here self points into the source folder, so the launcher's entry and the file's entry name
    // the same korvalen.bz2. That works because both have one content.
    options.self = src(QStringLiteral("korvalen"));
    publish(options);
    const ManifestDocument doc = readManifest(current_);
    ASSERT_TRUE(doc.selfEntry().has_value());
    const WorkList entries = doc.entries(2);
    ASSERT_EQ(entries.size(), 1);
    EXPECT_EQ(entries[0].path, doc.selfEntry()->path);
    EXPECT_EQ(entries[0].size, doc.selfEntry()->size);

    // Now a file outside the source has the same name but other bytes. Both would need
    // korvalen.bz2, which can hold just one of them, so the publication has to be refused.
    options.self = temp_.filePath(QStringLiteral("korvalen"));
    writeFile(options.self, "another build of the same name");
    try {
        publish(options);
        FAIL() << "two contents for one archive were accepted";
    } catch (const PublishError& e) {
        EXPECT_THAT(e.what(), HasSubstr("differs from the source file korvalen"));
    }
}

// Starts each test from a finished first publication of six small files, with its summary and the
// identity of each archive at hand.
class PublishIncremental : public PublishTest {
protected:
    void SetUp() override {
        // Has to come first: it sets the source and output paths that put, publish and archive
        // build on.
        PublishTest::SetUp();
        for (const char* name :
             {"a.txt", "keep/b.txt", "keep/c.bin", "gone/d.txt", "change.txt", "cut.txt"}) {
            // Each content is derived from the file's name, so a test can tell the right bytes
            // from the name alone and no two files are equal.
            put(QString::fromLatin1(name), QByteArray("content of ") + name);
        }
        first_ = publish();
        for (const QString& name : names()) {
            before_[name] = identity(archive(name));
        }
    }
    // Must name the same files as the list in SetUp; the expected counts of six rest on both.
    static QStringList names() {
        return {QStringLiteral("a.txt"),      QStringLiteral("keep/b.txt"), QStringLiteral("keep/c.bin"),
                QStringLiteral("gone/d.txt"), QStringLiteral("change.txt"), QStringLiteral("cut.txt")};
    }
    PublishSummary first_;
    // Inode and modification time by source path. Archives are reached through current, so after
    // another publication the same path leads into a new generation.
    std::map<QString, Identity> before_;
};

TEST_F(PublishIncremental, UnchangedRewritesNoArchiveAndRaisesTheTimestamp) {
    const PublishSummary second = publish();
    // Both publications can fall within one second, so the clock alone does not ensure this. The
    // comparison uses timestampGreater because the order is not that of plain integers, as the
    // cases at the end show.
    EXPECT_TRUE(timestampGreater(second.timestamp, first_.timestamp));
    EXPECT_EQ(readManifest(current_).timestamp(), second.timestamp);
    EXPECT_EQ(second.kept, 6);
    EXPECT_EQ(second.compressed, 0);
    EXPECT_EQ(second.removed, 0);
    EXPECT_EQ(second.bytesOut, first_.bytesOut);
    for (const QString& name : names()) {
        // Equal inode and time across two generation folders means that the archive was linked,
        // neither copied nor compressed again.
        EXPECT_EQ(identity(archive(name)), before_[name]) << name.toStdString();
    }
}

// The six files split into two made anew (change.txt and cut.txt), three kept (a.txt and the two
// in keep) and one removed (gone/d.txt).
TEST_F(PublishIncremental, RewritesOnlyWhatChangedAndRemovesWhatLeft) {
    put(QStringLiteral("change.txt"), "new content");
    ASSERT_TRUE(QDir(src(QStringLiteral("gone"))).removeRecursively());
    // An archive cut short (same recorded hash) is made again, found by its size.
    {
        QFile f(archive(QStringLiteral("cut.txt")));
        // Cuts the published file in place. The source stays as it was, so comparing source hashes
        // alone would keep the broken archive.
        ASSERT_TRUE(f.resize(5));
    }
    before_[QStringLiteral("cut.txt")] = identity(archive(QStringLiteral("cut.txt")));

    const PublishSummary second = publish();
    EXPECT_EQ(second.compressed, 2);
    EXPECT_EQ(second.kept, 3);
    EXPECT_EQ(second.removed, 1);

    EXPECT_NE(identity(archive(QStringLiteral("change.txt"))), before_[QStringLiteral("change.txt")]);
    EXPECT_EQ(unpack(archive(QStringLiteral("change.txt"))), "new content");
    EXPECT_EQ(unpack(archive(QStringLiteral("cut.txt"))), "content of cut.txt");
    for (const char* kept : {"a.txt", "keep/b.txt", "keep/c.bin"}) {
        EXPECT_EQ(identity(archive(QString::fromLatin1(kept))), before_[QString::fromLatin1(kept)]) << kept;
    }
    EXPECT_FALSE(QFileInfo::exists(archive(QStringLiteral("gone/d.txt"))));
    EXPECT_FALSE(QFileInfo::exists(current_ + QStringLiteral("/gone")));  // the folder it left empty

    QStringList paths;
    QString md5;
    for (const File& f : readManifest(current_).entries(1)) {
        paths << f.path;
        // This name has no folder part, so f.path can go to src and archive without turning
        // backslashes round.
        if (f.path == u"change.txt") {
            ASSERT_TRUE(fileMd5Hex(src(f.path), md5));
            EXPECT_EQ(f.hash, md5);
            EXPECT_EQ(f.size, QFileInfo(archive(f.path)).size());
        }
    }
    EXPECT_EQ(paths,
              (QStringList{QStringLiteral("a.txt"), QStringLiteral("change.txt"), QStringLiteral("cut.txt"),
                           QStringLiteral("keep\\b.txt"), QStringLiteral("keep\\c.bin")}));
}

TEST_F(PublishIncremental, AnExplicitTimestampNotAboveThePublishedOneIsRefusedAndChangesNothing) {
    const QByteArray manifest = readFile(current_ + QStringLiteral("/files.xml"));
    // Changed before the attempts, so that a publication which went ahead despite the refusal
    // would show in the manifest and in this archive.
    put(QStringLiteral("change.txt"), "new content");
    // The equal timestamp is the edge: it is refused just like the smaller one.
    for (const quint64 stamp : {first_.timestamp, first_.timestamp - 1}) {
        PublishOptions options;
        options.timestamp = stamp;
        try {
            publish(options);
            ADD_FAILURE() << "timestamp " << stamp << " was accepted";
        } catch (const PublishError& e) {
            EXPECT_THAT(e.what(), HasSubstr("is not greater than the timestamp"));
        }
    }
    EXPECT_EQ(readFile(current_ + QStringLiteral("/files.xml")), manifest);
    EXPECT_EQ(identity(archive(QStringLiteral("change.txt"))), before_[QStringLiteral("change.txt")]);

    PublishOptions options;
    options.timestamp = first_.timestamp + 0x100;
    // The same change goes through with a greater timestamp, so the refused attempts left nothing
    // behind that blocks a later run.
    EXPECT_EQ(publish(options).timestamp, first_.timestamp + 0x100);
}

TEST_F(PublishManifest, EveryFileCarriesTheSha256OfItsUnpackedBytes) {
    put(QStringLiteral("a.txt"), "alpha");
    put(QStringLiteral("data/empty"), {});
    put(QStringLiteral("data/large.bin"), randomBytes(2 * 1000 * 1000, 5));  // made in chunks
    const QString launcher = temp_.filePath(QStringLiteral("korvalen"));
    writeFile(launcher, "the launcher's build");
    PublishOptions options;
    options.self = launcher;
    publish(options);

    // The expected sums come from a separate program, so an error in the publisher's own hashing
    // cannot cancel itself out.
    const ToolRun sums = runProgram(QStringLiteral("/usr/bin/sha256sum"),
                                    {src(QStringLiteral("a.txt")), src(QStringLiteral("data/empty")),
                                     src(QStringLiteral("data/large.bin")), launcher});
    ASSERT_EQ(sums.exitCode, 0) << sums.err.toStdString();
    std::map<QString, QString> expected;  // by the path in the manifest
    for (const QString& line : sums.out.split(u'\n', Qt::SkipEmptyParts)) {
        // A line of sha256sum is 64 hex digits, two separator characters and the path, which
        // therefore starts at position 66.
        QString path = line.mid(66);
        // Source files lose the source folder and its slash and get backslashes, as in the
        // manifest. The launcher lies elsewhere and is known there by its bare name.
        path =
            path == launcher ? QStringLiteral("korvalen") : path.mid(source_.size() + 1).replace(u'/', u'\\');
        expected[path] = line.left(64);
    }
    const ManifestDocument doc = readManifest(current_);
    std::map<QString, QString> written;
    // Child 0 is the header, so the file entries start at 1.
    for (qsizetype i = 1; i < doc.childCount(); ++i) {
        std::map<QString, QString> attributes;
        for (const ManifestAttribute& a : doc.child(i).attributes) {
            attributes[a.name] = a.value;
        }
        // A missing attribute reads as an empty string, which then differs from the expected sum.
        written[attributes[QStringLiteral("path")]] = attributes[QStringLiteral("sha256")];
    }
    // Comparing whole maps also catches an entry that is missing or one too many.
    EXPECT_EQ(written, expected);
}

// And the SHA-256 of its archive as served, whether the archive was made by this publication or
// kept from the one before.
TEST_F(PublishManifest, EveryFileCarriesTheSha256OfItsArchive) {
    put(QStringLiteral("a.txt"), "alpha");
    put(QStringLiteral("data/large.bin"), randomBytes(2 * 1000 * 1000, 5));
    const QString launcher = temp_.filePath(QStringLiteral("korvalen"));
    writeFile(launcher, "the launcher's build");
    PublishOptions options;
    options.self = launcher;
    // Nothing changes between the rounds, so the second one reuses the archives and still has to
    // write their sums into the new manifest.
    for (const char* round : {"made", "kept"}) {
        SCOPED_TRACE(round);
        publish(options);
        const ManifestDocument doc = readManifest(current_);
        // The header, the launcher and two source files. The check also keeps the loop below from
        // passing over an empty document.
        ASSERT_EQ(doc.childCount(), 4);
        for (qsizetype i = 1; i < doc.childCount(); ++i) {
            std::map<QString, QString> attributes;
            for (const ManifestAttribute& a : doc.child(i).attributes) {
                attributes[a.name] = a.value;
            }
            // replace edits the path held in the map itself, which does no harm because the map is
            // built anew for each entry and the path is not read again.
            const QString archive = current_ + QLatin1Char('/') +
                                    attributes[QStringLiteral("path")].replace(u'\\', u'/') +
                                    QStringLiteral(".bz2");
            EXPECT_EQ(attributes[QStringLiteral("archive-sha256")],
                      QString::fromLatin1(
                          QCryptographicHash::hash(readFile(archive), QCryptographicHash::Sha256).toHex()))
                << archive.toStdString();
        }
    }
}

// The set of the fixture published once more after something happened to what the first
// publication left: how many archives are made anew, and every archive then unpacks right.
struct Damage {
    // Also becomes the last part of the test's name, so it has to be unique and made of letters,
    // digits or underscores.
    const char* name;
    // An ASSERT that fails in here leaves just this function; the test body goes on and reports
    // its own mismatches too.
    std::function<void(const QString& out, const QString& current)> apply;
    // How many of the six archives have to be made again; the test expects the rest to be kept.
    qint64 compressed;
};

// GoogleTest finds this by argument lookup and prints the row's name instead of its raw bytes.
void PrintTo(const Damage& row, std::ostream* os) {
    *os << row.name;
}

// The state file lies beside the generation folder, not in it: if current points to gen-X, the
// result is gen-X.state in the output folder.
QString stateOfCurrent(const QString& out, const QString& current) {
    return out + u'/' + QFileInfo(QFileInfo(current).symLinkTarget()).fileName() + QStringLiteral(".state");
}

// WithParamInterface adds the parameter alone. TestWithParam would bring in a second Test base
// next to the one from PublishIncremental.
class PublishRepublish : public PublishIncremental, public ::testing::WithParamInterface<Damage> {};

TEST_P(PublishRepublish, KeepsAnArchiveOnlyWhenItsOwnBytesAreKnownToMatch) {
    // Runs after SetUp's publication and before the next, so the damage hits exactly what the
    // second run would want to reuse.
    GetParam().apply(out_, current_);
    const PublishSummary second = publish();
    EXPECT_EQ(second.compressed, GetParam().compressed);
    EXPECT_EQ(second.kept, 6 - GetParam().compressed);
    for (const QString& name : names()) {
        // Kept and remade archives are both unpacked, so a damaged one that was wrongly kept fails
        // here even if the counts agree.
        EXPECT_EQ(unpack(archive(name)), QByteArray("content of ") + name.toUtf8()) << name.toStdString();
    }
    // What was made anew is trusted in turn.
    EXPECT_EQ(publish().compressed, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PublishRepublish,
    ::testing::Values(
        // One byte changed in place, size and modification time as they were.
        Damage{"SameSizeCorruption",
               [](const QString&, const QString& current) {
                   const QString path = current + QStringLiteral("/keep/b.txt.bz2");
                   const QFileInfo before(path);
                   const QDateTime modified = before.lastModified();
                   QFile f(path);
                   ASSERT_TRUE(f.open(QIODevice::ReadWrite));
                   QByteArray bytes = f.readAll();
                   bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x20);
                   ASSERT_TRUE(f.seek(0));
                   ASSERT_EQ(f.write(bytes), bytes.size());
                   // Flushed before the time is set back, since a write that came later would give
                   // the file a new modification time.
                   ASSERT_TRUE(f.flush());
                   ASSERT_TRUE(f.setFileTime(modified, QFileDevice::FileModificationTime));
                   f.close();
                   // Makes sure that the size really gives no hint and only the content can reveal
                   // the change.
                   ASSERT_EQ(QFileInfo(path).size(), before.size());
               },
               1},
        Damage{"ArchiveReplacedByALink",
               [](const QString&, const QString& current) {
                   const QString path = current + QStringLiteral("/a.txt.bz2");
                   ASSERT_TRUE(QFile::rename(path, path + QStringLiteral(".moved")));
                   // The link leads to the original bytes, so reading through it gives the right
                   // content. The archive is made again all the same, because the path itself no
                   // longer holds a regular file.
                   ASSERT_TRUE(QFile::link(QStringLiteral("a.txt.bz2.moved"), path));
               },
               1},
        Damage{"StateMissing",
               [](const QString& out, const QString& current) {
                   // Without the state nothing vouches for the archives, so all six are made again
                   // although their bytes are intact.
                   ASSERT_TRUE(QFile::remove(stateOfCurrent(out, current)));
               },
               6},
        Damage{"StateCutShort",
               [](const QString& out, const QString& current) {
                   QFile state(stateOfCurrent(out, current));
                   // Half a state counts as none: even the entries in the part that remains are
                   // not used, hence six again.
                   ASSERT_TRUE(state.resize(state.size() / 2));
               },
               6}),
    [](const ::testing::TestParamInfo<Damage>& row) { return std::string(row.param.name); });

class PublishGenerations : public PublishTest {
protected:
    QStringList listing() const {
        // Hidden and System matter here: QDir lists a link whose target does not exist only with
        // System, and such a link is among the leftovers planted below.
        return QDir(out_).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                                    QDir::Name);
    }
    // Sixteen upper-case hex digits padded with zeros, so 0x65000000 gives gen-0000000065000000.
    // The fixed width makes order by name the same as order by number, which the expected listings
    // rely on.
    static QString generation(quint64 timestamp) {
        return QStringLiteral("gen-") +
               QStringLiteral("%1").arg(timestamp, 16, 16, QLatin1Char('0')).toUpper();
    }
};

TEST_F(PublishGenerations, KeepsThePreviousOneWholeAndRemovesOlderOnesAndLeftovers) {
    put(QStringLiteral("a.txt"), "one");
    put(QStringLiteral("b/c.txt"), "unchanged");
    const quint64 first = publish().timestamp;
    put(QStringLiteral("a.txt"), "two");
    const quint64 second = publish().timestamp;
    EXPECT_EQ(QFileInfo(current_).symLinkTarget(), out_ + u'/' + generation(second));

    // What a publisher killed on its way leaves, and a generation made but never switched to.
    QDir().mkpath(out_ + u'/' + generation(second + 5) + QStringLiteral(".tmp/b"));
    QDir().mkpath(out_ + u'/' + generation(second + 6));
    writeFile(out_ + u'/' + generation(second + 6) + QStringLiteral(".state"), "{}");
    // Dangling on purpose: the folder it names exists only with .tmp at its end.
    QFile::link(generation(second + 5), out_ + QStringLiteral("/current.tmp"));

    put(QStringLiteral("a.txt"), "three");
    PublishOptions options;
    // Above the numbers of both leftovers, so the new generation cannot share a name with either
    // of them.
    options.timestamp = second + 0x10;
    const quint64 third = publish(options).timestamp;
    // bases: the older versions' archives that the next patches of a.txt start from.
    EXPECT_EQ(listing(),
              (QStringList{QStringLiteral("bases"), QStringLiteral("current"), generation(second),
                           generation(second) + QStringLiteral(".state"), generation(third),
                           generation(third) + QStringLiteral(".state"), QStringLiteral("publish.lock")}));
    // One generation back is kept and no more: with the third published, the second stays and the
    // first goes.
    EXPECT_FALSE(QFileInfo::exists(out_ + u'/' + generation(first)));

    // The previous generation still serves what its files.xml names; the unchanged archive is one
    // file in both.
    const QString previous = out_ + u'/' + generation(second);
    EXPECT_EQ(readManifest(previous).timestamp(), second);
    EXPECT_EQ(unpack(previous + QStringLiteral("/a.txt.bz2")), "two");
    EXPECT_EQ(unpack(archive(QStringLiteral("a.txt"))), "three");
    // An equal identity means one hard-linked file, so removing the older generation later takes
    // away a link and not the archive.
    EXPECT_EQ(identity(previous + QStringLiteral("/b/c.txt.bz2")),
              identity(archive(QStringLiteral("b/c.txt"))));
}

TEST_F(PublishGenerations, AFailureAtAnyStageLeavesThePublishedSetAndTakesItsOwnWorkAlong) {
    put(QStringLiteral("a.txt"), "one");
    const quint64 first = publish().timestamp;
    // The listing to come back to after each failure. It includes hidden names, so a temporary
    // file left behind would show.
    const QStringList published = listing();
    put(QStringLiteral("a.txt"), "two");
    for (const PublishStage stage :
         {PublishStage::Locked, PublishStage::ArchivesMade, PublishStage::ManifestWritten,
          PublishStage::SignatureWritten, PublishStage::StateWritten, PublishStage::Committed}) {
        SCOPED_TRACE(stageName(stage));
        PublishOptions options;
        // Set by hand because the fixture's publish() creates its own Publisher and leaves no
        // chance to install a callback.
        options.source = source_;
        options.out = out_;
        Publisher publisher(options);
        publisher.setStageCallback([stage](PublishStage reached) {
            if (reached == stage) {
                // Thrown from inside run() at the chosen stage, it takes the path a real error
                // there would take.
                throw PublishError(QStringLiteral("the disk is full"));
            }
        });
        EXPECT_THROW(publisher.run(), PublishError);
        // Checked in each round, so the next stage starts from the same folder and is not affected
        // by what the last failure did.
        EXPECT_EQ(listing(), published);
        // This holds for Committed too: a failure reported at that stage must still leave the
        // first publication as the one served.
        EXPECT_EQ(readManifest(current_).timestamp(), first);
    }
}

TEST_F(PublishGenerations, AFolderPublishedWithoutGenerationsKeepsItsFilesAndItsTimestampIsExceeded) {
    // A manifest directly in the output folder, with no current link. Its timestamp is hexadecimal
    // and far ahead of the clock in seconds, so the next one has to be 0x7000000000 + 1 and not
    // the present time.
    writeFile(
        out_ + QStringLiteral("/files.xml"),
        "<files><header timestamp=\"7000000000\"/><file path=\"a.txt\" hash=\"00\" size=\"1\"/></files>");
    writeFile(out_ + QStringLiteral("/a.txt.bz2"), "old");
    put(QStringLiteral("a.txt"), "new");
    EXPECT_EQ(publish().timestamp, 0x7000000001ull);
    // The old files stay where they are; the new archive goes into the generation behind current.
    EXPECT_EQ(readFile(out_ + QStringLiteral("/a.txt.bz2")), "old");
    EXPECT_EQ(unpack(archive(QStringLiteral("a.txt"))), "new");
}

TEST_F(PublishGenerations, ACurrentThatIsNoLinkIsRefused) {
    put(QStringLiteral("a.txt"), "one");
    // A real folder where the link belongs. Switching would have to replace it along with whatever
    // it holds, so the publisher has to stop instead.
    QDir().mkpath(current_);
    try {
        publish();
        FAIL() << "published over a folder named current";
    } catch (const PublishError& e) {
        EXPECT_THAT(e.what(), HasSubstr("move it out of the way"));
    }
    // Apart from the lock file nothing was added, so no half-made generation stays behind after
    // the refusal.
    EXPECT_EQ(listing(), (QStringList{QStringLiteral("current"), QStringLiteral("publish.lock")}));
}

// An empty requested means that no timestamp was given, and an empty previous that nothing was
// published yet. The clock is passed in as now, so a row gives the same result at any time.
struct StampCase {
    std::optional<quint64> requested;
    std::optional<quint64> previous;
    quint64 now;
    std::optional<quint64> chosen;  // none: refused
};

void PrintTo(const StampCase& c, std::ostream* os) {
    auto show = [os](const std::optional<quint64>& v) {
        // Hex stays set on a stream until it is changed, so dec is restored after each value.
        if (v) {
            *os << std::hex << *v << std::dec;
        } else {
            *os << "none";
        }
    };
    *os << "requested ";
    show(c.requested);
    *os << ", previous ";
    show(c.previous);
    *os << ", chosen ";
    show(c.chosen);
}

class PublishTimestamp : public ::testing::TestWithParam<StampCase> {};

// The rows treat the 64 bits as those of a double. Positive doubles sort like their bit patterns,
// so adding 1 gives the next greater value. With the top bit set the value is negative and thus
// below the present time.
TEST_P(PublishTimestamp, IsAlwaysGreaterThanThePublishedOne) {
    const StampCase& c = GetParam();
    if (c.chosen) {
        EXPECT_EQ(Publisher::chooseTimestamp(c.requested, c.previous, c.now), *c.chosen);
    } else {
        EXPECT_THROW(Publisher::chooseTimestamp(c.requested, c.previous, c.now), PublishError);
    }
}

constexpr quint64 kNow = 0x65000000;
constexpr quint64 kLargest = Publisher::kLargestTimestamp;
// In the row with kNow + 100 the clock lies behind the published timestamp, so the result is kNow
// + 101 and not the time. kLargest has no greater successor, so a run after it is refused whatever
// the clock says.
INSTANTIATE_TEST_SUITE_P(
    Rules, PublishTimestamp,
    ::testing::Values(StampCase{{}, {}, kNow, kNow},                     // first publication: now
                      StampCase{{}, kNow - 5, kNow, kNow},               // now is newer
                      StampCase{{}, kNow, kNow, kNow + 1},               // twice in one second
                      StampCase{{}, kNow + 100, kNow, kNow + 101},       // a clock set back
                      StampCase{{}, 0x8000000000000001ull, kNow, kNow},  // a negative double is below
                      StampCase{{}, kLargest, kNow, {}},                 // nothing comes after it
                      StampCase{{}, 0x7FF8000000000000ull, kNow, {}},    // NaN: nothing is greater
                      StampCase{0x10, {}, kNow, 0x10},                   // explicit, first publication
                      StampCase{kNow + 1, kNow, kNow, kNow + 1},         // explicit and greater
                      StampCase{kNow, kNow, kNow, {}},                   // explicit and equal
                      StampCase{0, {}, kNow, {}},                        // never newer than no data.dat
                      StampCase{kLargest + 1, {}, kNow, {}}));           // infinity and beyond

}  // namespace
}  // namespace korvalen::test
