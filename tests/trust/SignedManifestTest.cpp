// Update runs of a build with the operator's key against what the publisher wrote and signed,
// served from its OUT/current by a real HTTP server on 127.0.0.1: a signature that holds, every
// way it can fail, a SHA-256 that differs while the MD5 matches, a manifest older than the last
// update, a file without a SHA-256; and the same publications read by a build without a key.
#include <QCryptographicHash>
#include <QDir>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Archives.h"
#include "Printers.h"
#include "Publisher.h"
#include "RecordedSettings.h"
#include "Recorders.h"
#include "RunLoop.h"
#include "SigningKey.h"
#include "TestServer.h"
#include "platform/Signature.h"
#include "update/DownloaderThread.h"

namespace korvalen::test {
namespace {

using Paths = std::vector<std::string>;
using Shown = std::vector<std::pair<QString, QString>>;

const QString kFailed = QStringLiteral("Could not update files");
const Paths kOnlyTheList = {"/files.xml", "/files.xml.sig"};
constexpr quint64 kPublished = 0x10;

QString sha256Hex(const QByteArray& bytes) {
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

// xml with the attribute name of the element for path set to value, or removed when there is no
// value. The publisher writes one element per line.
QByteArray withAttribute(const QByteArray& xml, const QString& path, const QString& name,
                         const std::optional<QString>& value) {
    QStringList lines = QString::fromUtf8(xml).split(u'\n');
    const QRegularExpression attribute(QLatin1Char(' ') + name + QStringLiteral("=\"[^\"]*\""));
    for (QString& line : lines) {
        if (line.contains(QStringLiteral(" path=\"%1\"").arg(path))) {
            EXPECT_TRUE(line.contains(attribute)) << line.toStdString();
            line.replace(attribute, value ? QStringLiteral(" %1=\"%2\"").arg(name, *value) : QString());
        }
    }
    return lines.join(u'\n').toUtf8();
}

class SignedRun : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(temp_.isValid());
        game_ = temp_.filePath(QStringLiteral("game")) + QLatin1Char('/');
        ASSERT_TRUE(QDir().mkpath(game_));
        keyFile_ = temp_.filePath(QStringLiteral("operator.pem"));
        environment_.manifestKey = ed25519KeyFromHex(SigningKey::generate(keyFile_)).value();
        environment_.exeDir = game_;
        environment_.ignoreSelfElement = true;
    }

    // What korvalen-publish --sign-key makes of these files (and of the launcher build self), served.
    void publish(const std::map<QString, QByteArray>& files, const QString& self = {}) {
        for (const auto& [path, content] : files) {
            ASSERT_TRUE(writeFile(temp_.filePath(QStringLiteral("client/") + path), content));
        }
        PublishOptions options;
        options.source = temp_.filePath(QStringLiteral("client"));
        options.out = temp_.filePath(QStringLiteral("out"));
        options.self = self;
        options.signKey = keyFile_;
        options.timestamp = kPublished;
        Publisher(options).run();
        server_.serveDirectory(current());
        server_.start();
    }
    void publish() {
        publish({{QStringLiteral("a.dat"), sampleBytes(3000, 1)},
                 {QStringLiteral("b.dat"), sampleBytes(3000, 2)}});
    }

    QString current() const { return temp_.filePath(QStringLiteral("out/current")); }
    QString published(const QString& name) const { return current() + QLatin1Char('/') + name; }
    QByteArray manifest() const { return readFile(published(QStringLiteral("files.xml"))); }
    QByteArray signature() const { return readFile(published(QStringLiteral("files.xml.sig"))); }
    void putSignature(const QByteArray& bytes) {
        ASSERT_TRUE(writeFile(published(QStringLiteral("files.xml.sig")), bytes));
    }
    // files.xml replaced and signed anew with the operator's key: a manifest the operator published.
    void republish(const QByteArray& xml) {
        ASSERT_TRUE(writeFile(published(QStringLiteral("files.xml")), xml));
        putSignature(SigningKey::load(keyFile_).sign(xml));
    }

    int run(bool keyed = true) {
        RunEnvironment environment = environment_;
        if (!keyed) {
            environment.manifestKey.clear();
        }
        DownloadSettings settings = recordedSettings(window_, texts_, server_.baseUrl());
        settings.gameExe = QStringLiteral("game.sh");
        TaskbarProgress* noTaskbar = nullptr;
        TDownloaderThread thread(true, settings, &noTaskbar, &stamp_, environment);
        EXPECT_TRUE(runUntilFinished(thread));
        return thread.outcomeTag();
    }

    // Every file in the game folder, with its content.
    std::map<QString, QByteArray> gameFiles() const {
        std::map<QString, QByteArray> out;
        const QDir base(game_);
        QStringList pending{game_};
        while (!pending.isEmpty()) {
            const QDir dir(pending.takeFirst());
            for (const QFileInfo& info :
                 dir.entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot)) {
                if (info.isDir()) {
                    pending << info.filePath();
                } else {
                    out[base.relativeFilePath(info.filePath())] = readFile(info.filePath());
                }
            }
        }
        return out;
    }

    // A run refused after the list: text 3 through the end steps, nothing fetched but the list and
    // its signature, nothing written, the stored timestamp as it was.
    void expectRefusedAfterTheList(int outcome, quint64 storedBefore) const {
        EXPECT_EQ(outcome, 3);
        EXPECT_EQ(window_.status.caption(), kFailed);
        EXPECT_EQ(window_.status.tag(), 3);
        EXPECT_FALSE(window_.start.isEnabled());
        EXPECT_TRUE(window_.fullCheck.isEnabled());
        EXPECT_EQ(server_.paths(), kOnlyTheList);
        EXPECT_TRUE(gameFiles().empty()) << gameFiles().begin()->first.toStdString();
        EXPECT_EQ(stamp_, storedBefore);
    }

    QTemporaryDir temp_;
    QString game_;
    QString keyFile_;
    TestServer server_;
    TextList texts_{TextList::english()};
    RecordingWindow window_;
    RunEnvironment environment_ = recordedEnvironment(window_);
    quint64 stamp_ = 0;

    // What the server was asked for: the list (and its signature) in order, then the archives,
    // which come several at once in any order, sorted.
    Paths requested(std::size_t listRequests) const {
        Paths seen = server_.paths();
        std::sort(seen.begin() + std::ptrdiff_t(std::min(listRequests, seen.size())), seen.end());
        return seen;
    }
};

TEST_F(SignedRun, AGoodSignatureIsFetchedAfterTheListAndTheFolderIsUpdated) {
    publish();
    EXPECT_EQ(run(), 6);
    EXPECT_EQ(requested(2), (Paths{"/files.xml", "/files.xml.sig", "/a.dat.bz2", "/b.dat.bz2"}));
    EXPECT_EQ(gameFiles(), (std::map<QString, QByteArray>{
                               {QStringLiteral("a.dat"), sampleBytes(3000, 1)},
                               {QStringLiteral("b.dat"), sampleBytes(3000, 2)},
                               {QStringLiteral("data.dat"), readFile(game_ + QStringLiteral("data.dat"))}}));
    EXPECT_EQ(stamp_, kPublished);
    EXPECT_TRUE(window_.box.shown.empty());
}

TEST_F(SignedRun, WithoutAKeyTheSignatureIsNeverAskedFor) {
    publish();
    ASSERT_TRUE(QFile::remove(published(QStringLiteral("files.xml.sig"))));
    EXPECT_EQ(run(false), 6);
    EXPECT_EQ(requested(1), (Paths{"/files.xml", "/a.dat.bz2", "/b.dat.bz2"}));
}

// Every signature but the operator's of exactly these bytes ends the run as a manifest that could
// not be downloaded: one box naming files.xml.sig, text 3, nothing written.
struct BadSignature {
    const char* name;
    // Turns what was published into what the server holds: files.xml and its signature (none: no
    // file). keyFile is the operator's key.
    std::function<void(QByteArray& manifest, std::optional<QByteArray>& signature, const QString& keyFile)>
        spoil;
};
void PrintTo(const BadSignature& row, std::ostream* out) {
    *out << row.name;
}
class SignatureRefused : public SignedRun, public ::testing::WithParamInterface<BadSignature> {};

TEST_P(SignatureRefused, AsAFailedDownloadOfTheList) {
    publish();
    QByteArray xml = manifest();
    std::optional<QByteArray> signature = SignedRun::signature();
    GetParam().spoil(xml, signature, keyFile_);
    ASSERT_TRUE(writeFile(published(QStringLiteral("files.xml")), xml));
    if (signature) {
        putSignature(*signature);
    } else {
        ASSERT_TRUE(QFile::remove(published(QStringLiteral("files.xml.sig"))));
    }
    window_.speed.setCaption(QStringLiteral("1 KB/s"));

    expectRefusedAfterTheList(run(), 0);
    EXPECT_EQ(window_.box.shown,
              (Shown{{QStringLiteral("Could not download file files.xml.sig"), QStringLiteral("Error")}}));
    EXPECT_EQ(window_.speed.caption(), QString());
    EXPECT_FALSE(window_.status.captions.contains(QStringLiteral("Checking files")));
}

using Xml = QByteArray;
using Signature = std::optional<QByteArray>;

INSTANTIATE_TEST_SUITE_P(
    Signatures, SignatureRefused,
    ::testing::Values(
        BadSignature{"Missing", [](Xml&, Signature& signature, const QString&) { signature.reset(); }},
        BadSignature{"Empty", [](Xml&, Signature& signature, const QString&) { signature = QByteArray(); }},
        BadSignature{"Truncated",
                     [](Xml&, Signature& signature, const QString&) { signature = signature->left(63); }},
        // The body is cut off at a signature's length, and the download fails.
        BadSignature{"ALongerBody",
                     [](Xml&, Signature& signature, const QString&) { signature->append('\n'); }},
        BadSignature{"ForOtherBytes",
                     [](Xml& xml, Signature& signature, const QString& key) {
                         signature = SigningKey::load(key).sign(xml + '\n');
                     }},
        BadSignature{"ByAnotherKey",
                     [](Xml& xml, Signature& signature, const QString&) {
                         QTemporaryDir dir;
                         const QString other = dir.filePath(QStringLiteral("other.pem"));
                         SigningKey::generate(other);
                         signature = SigningKey::load(other).sign(xml);
                     }},
        // One hexadecimal digit of an MD5 changed after signing: still a well-formed manifest.
        BadSignature{"ManifestChangedByOneByte",
                     [](Xml& xml, Signature&, const QString&) {
                         const qsizetype at = xml.indexOf("hash=\"") + 6;
                         xml[at] = xml[at] == 'A' ? 'B' : 'A';
                     }}),
    [](const auto& row) { return std::string(row.param.name); });

// A SHA-256 that is not the file's, in a manifest the operator signed, while its MD5 matches: the
// local check keeps the entry (so its archive is fetched), the extractor refuses what it unpacks,
// and the file in the folder stays as it was. A build without a key checks the SHA-256 as well
// where the manifest gives one.
struct Sha256Case {
    const char* name;
    bool keyed;
    bool localIsCurrent;  // the local file is the published one (its MD5 matches), else an old one
};
void PrintTo(const Sha256Case& row, std::ostream* out) {
    *out << row.name;
}
class Sha256Mismatch : public SignedRun, public ::testing::WithParamInterface<Sha256Case> {};

TEST_P(Sha256Mismatch, TheFileFailsAndTheOldOneStays) {
    const Sha256Case& c = GetParam();
    const QByteArray b = sampleBytes(3000, 2);
    publish();
    republish(
        withAttribute(manifest(), QStringLiteral("b.dat"), QStringLiteral("sha256"), sha256Hex("other")));
    const QByteArray before = c.localIsCurrent ? b : QByteArray("the old b");
    ASSERT_TRUE(writeFile(game_ + QStringLiteral("b.dat"), before));

    EXPECT_EQ(run(c.keyed), 3);
    const Paths paths = server_.paths();
    EXPECT_NE(std::find(paths.begin(), paths.end(), "/b.dat.bz2"), paths.end())
        << "the local check dropped b.dat";
    EXPECT_EQ(readFile(game_ + QStringLiteral("b.dat")), before);
    EXPECT_FALSE(QFileInfo::exists(game_ + QStringLiteral("data.dat")));
    EXPECT_FALSE(QFileInfo::exists(game_ + QStringLiteral(".korvalen-work")));
}

INSTANTIATE_TEST_SUITE_P(Cases, Sha256Mismatch,
                         ::testing::Values(Sha256Case{"ExtractorKeyed", true, false},
                                           Sha256Case{"LocalCheckKeyed", true, true},
                                           Sha256Case{"LocalCheckWithoutAKey", false, true}),
                         [](const auto& row) { return std::string(row.param.name); });

// What the run logs while it lives; it logs from its own threads.
class LogRecord {
public:
    LogRecord() {
        std::lock_guard guard(lock());
        text() = QString();
        qInstallMessageHandler(&LogRecord::take);
    }
    ~LogRecord() { qInstallMessageHandler(nullptr); }
    LogRecord(const LogRecord&) = delete;
    LogRecord& operator=(const LogRecord&) = delete;

    QString seen() const {
        std::lock_guard guard(lock());
        return text();
    }

private:
    static std::mutex& lock() {
        static std::mutex m;
        return m;
    }
    static QString& text() {
        static QString t;
        return t;
    }
    static void take(QtMsgType, const QMessageLogContext&, const QString& message) {
        std::lock_guard guard(lock());
        text() += message + u'\n';
    }
};

// The archive swapped on its way for another of the same length, the signed files.xml and its
// signature untouched: a build with a key finds it another archive as it arrives and fails the
// file before any decoder has read a byte of it; so does one without a key, as the manifest names
// the archive's digest. Only a manifest without that digest lets the decoder find the damage.
struct SwapCase {
    const char* name;
    bool keyed;
    bool withDigest;  // the manifest still names the archive's SHA-256
    bool unpacked;    // a decoder got to read the swapped archive
};
void PrintTo(const SwapCase& row, std::ostream* out) {
    *out << row.name;
}
class SwappedArchive : public SignedRun, public ::testing::WithParamInterface<SwapCase> {};

TEST_P(SwappedArchive, FailsTheFileBeforeItIsUnpacked) {
    const SwapCase& c = GetParam();
    publish();
    if (!c.withDigest) {
        republish(withAttribute(manifest(), QStringLiteral("b.dat"), QStringLiteral("archive-sha256"),
                                std::nullopt));
    }
    const QString archive = published(QStringLiteral("b.dat.bz2"));
    const QByteArray genuine = readFile(archive);
    // A valid stream of other bytes, filled up to the genuine archive's length.
    QByteArray swapped = bzip2(sampleBytes(100, 9));
    ASSERT_LT(swapped.size(), genuine.size());
    swapped += QByteArray(genuine.size() - swapped.size(), '\0');
    ASSERT_TRUE(writeFile(archive, swapped));
    ASSERT_TRUE(writeFile(game_ + QStringLiteral("b.dat"), "the old b"));
    const LogRecord log;

    EXPECT_EQ(run(c.keyed), 3);

    EXPECT_EQ(readFile(game_ + QStringLiteral("b.dat")), QByteArray("the old b"));
    EXPECT_EQ(readFile(game_ + QStringLiteral("a.dat")), sampleBytes(3000, 1));
    EXPECT_FALSE(QFileInfo::exists(game_ + QStringLiteral("data.dat")));
    EXPECT_TRUE(window_.box.shown.empty());
    EXPECT_EQ(log.seen().contains(QStringLiteral("decompression failed")), c.unpacked)
        << log.seen().toStdString();
    EXPECT_EQ(log.seen().contains(QStringLiteral("the archive that arrived has the SHA-256")), !c.unpacked)
        << log.seen().toStdString();
}

INSTANTIATE_TEST_SUITE_P(Cases, SwappedArchive,
                         ::testing::Values(SwapCase{"WithAKey", true, true, false},
                                           SwapCase{"WithoutAKey", false, true, false},
                                           SwapCase{"WithoutAKeyOrDigest", false, false, true}),
                         [](const auto& row) { return std::string(row.param.name); });

// A manifest older than the last completed update is an old publication replayed: a build with a
// key refuses it, however well it is signed. The same manifest again is a restart of an up-to-date
// client; and a build without a key compares as it always did.
struct StampCase {
    const char* name;
    bool keyed;
    quint64 stored;
    int outcome;
};
void PrintTo(const StampCase& row, std::ostream* out) {
    *out << row.name;
}
class Rollback : public SignedRun, public ::testing::WithParamInterface<StampCase> {};

TEST_P(Rollback, OlderThanTheStoredTimestamp) {
    const StampCase& c = GetParam();
    publish();
    stamp_ = c.stored;
    const int outcome = run(c.keyed);
    if (c.outcome == 3) {
        expectRefusedAfterTheList(outcome, c.stored);
        EXPECT_TRUE(window_.box.shown.empty());
    } else {
        EXPECT_EQ(outcome, c.outcome);
        EXPECT_EQ(readFile(game_ + QStringLiteral("a.dat")), sampleBytes(3000, 1));
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, Rollback,
                         ::testing::Values(StampCase{"RefusedWithAKey", true, kPublished + 1, 3},
                                           StampCase{"EqualAllowedWithAKey", true, kPublished, 6},
                                           StampCase{"AllowedWithoutAKey", false, kPublished + 1, 6}),
                         [](const auto& row) { return std::string(row.param.name); });

// With a key every entry and the self element must carry a SHA-256 in the publisher's form, so that
// every byte kept or run is bound to the key; the run refuses the manifest before it acts on any
// of it, the launcher's own build included. So must every archive it fetches, which it refuses
// before asking for it. Without a key a missing SHA-256 is fine.
struct HashlessCase {
    const char* name;
    bool keyed;
    bool self;                      // published with a self element, run as the launcher
    std::optional<QString> sha256;  // what the element's attribute becomes; none: removed
    int outcome;
    const char* attribute = "sha256";
};
void PrintTo(const HashlessCase& row, std::ostream* out) {
    *out << row.name;
}
class WithoutSha256 : public SignedRun, public ::testing::WithParamInterface<HashlessCase> {};

TEST_P(WithoutSha256, RefusedOnlyWithAKey) {
    const HashlessCase& c = GetParam();
    const QString build = temp_.filePath(QStringLiteral("builds/korvalen"));
    ASSERT_TRUE(writeFile(build, "the new build\n", 0755));
    publish({{QStringLiteral("a.dat"), sampleBytes(3000, 1)}}, c.self ? build : QString());
    const QString element = c.self ? QStringLiteral("korvalen") : QStringLiteral("a.dat");
    republish(withAttribute(manifest(), element, QString::fromLatin1(c.attribute), c.sha256));
    if (c.self) {
        environment_.ignoreSelfElement = false;
        environment_.launcherFile = game_ + QStringLiteral("korvalen");
        environment_.requestQuit = [] { ADD_FAILURE() << "the run handed over to a new build"; };
        ASSERT_TRUE(writeFile(environment_.launcherFile, "the old build\n", 0755));
    }
    const std::map<QString, QByteArray> before = gameFiles();

    const int outcome = run(c.keyed);
    if (c.outcome == 3) {
        EXPECT_EQ(outcome, 3);
        EXPECT_EQ(server_.paths(), kOnlyTheList);
        EXPECT_EQ(gameFiles(), before);
    } else {
        EXPECT_EQ(outcome, c.outcome);
        EXPECT_EQ(readFile(game_ + QStringLiteral("a.dat")), sampleBytes(3000, 1));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WithoutSha256,
    ::testing::Values(
        HashlessCase{"EntryWithAKey", true, false, std::nullopt, 3},
        HashlessCase{"SelfWithAKey", true, true, std::nullopt, 3},
        // Upper case never equals what the run computes: refused, not fetched in vain.
        HashlessCase{"UpperCaseWithAKey", true, false, sha256Hex(sampleBytes(3000, 1)).toUpper(), 3},
        HashlessCase{"EntryWithoutAKey", false, false, std::nullopt, 6},
        HashlessCase{"ArchiveOfAnEntryWithAKey", true, false, std::nullopt, 3, "archive-sha256"},
        HashlessCase{"ArchiveOfSelfWithAKey", true, true, std::nullopt, 3, "archive-sha256"},
        HashlessCase{"ArchiveInUpperCaseWithAKey", true, false, QStringLiteral("AB").repeated(32), 3,
                     "archive-sha256"},
        HashlessCase{"ArchiveOfAnEntryWithoutAKey", false, false, std::nullopt, 6, "archive-sha256"}),
    [](const auto& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace korvalen::test
