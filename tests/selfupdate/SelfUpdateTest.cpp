// The self-update inside a real update run: the fetch, the checked build beside the launcher, the
// swap script run for real, the refusals, and a self element that names the running build.
#include <QCryptographicHash>

#include <unistd.h>

#include <functional>

#include "SelfFixture.h"

namespace korvalen::test {
namespace {

using Strings = std::vector<std::string>;
using Shown = std::vector<std::pair<QString, QString>>;  // text and caption of each box

const QString kDownloadingList = QStringLiteral("Downloading updates list");
const QString kFailed = QStringLiteral("Could not update files");

QString sha256Hex(const QByteArray& bytes) {
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

class SelfUpdateRun : public SelfUpdateFixture {};

TEST_F(SelfUpdateRun, FetchesChecksAndHandsOverToTheScript) {
    placeLauncher(QStringLiteral("korvalen"));
    // A ".new" left from an earlier attempt, with another mode: replaced whole, mode and all.
    ASSERT_TRUE(writeFile(file(QStringLiteral("korvalen.new")), "half a build", 0600));
    const QByteArray build = markerBuild();
    serveManifest(manifestXml(Entry{QStringLiteral("korvalen"), md5Hex(build), 4242}));
    serve("/korvalen.bz2", {200, bzip2(build).toStdString()});
    startLauncher();
    LooseSocket loose;
    ASSERT_GE(loose.fd(), 0);

    run();

    EXPECT_EQ(requested(), (Strings{"/files.xml", "/korvalen.bz2"}));
    EXPECT_EQ(window_.status.captions,
              (QStringList{kDownloadingList, QString(), QStringLiteral("Downloading korvalen"), QString()}));
    EXPECT_EQ(window_.status.tag(), -4);
    EXPECT_EQ(outcome_, -4);
    EXPECT_EQ(quitRequests_.load(), 1);
    EXPECT_EQ(window_.start.changes, std::vector<bool>{false});
    EXPECT_TRUE(window_.box.shown.empty());
    EXPECT_EQ(readFile(file(QStringLiteral("korvalen.new"))), build);
    EXPECT_EQ(modeOf(file(QStringLiteral("korvalen.new"))), mode_t{0750});
    EXPECT_EQ(readFile(file(QStringLiteral("data.dat"))), QByteArray("\x07\0\0\0\0\0\0\0", 8));

    // While the launcher lives the script only waits. Seeing that nothing happens takes a span of
    // time; a script that did not wait would have swapped within it.
    processEventsFor(std::chrono::milliseconds(1500));
    EXPECT_EQ(folder(), strings({"data.dat", "korvalen", "korvalen.new", "update.sh"}));
    EXPECT_EQ(readFile(file(QStringLiteral("korvalen"))), QByteArray("the old build\n"));

    endLauncher();
    ASSERT_TRUE(spinUntil([&] { return QFileInfo::exists(file(QStringLiteral("started"))); }));
    ASSERT_TRUE(spinUntil([&] { return !QFileInfo::exists(file(QStringLiteral("update.sh"))); }));
    EXPECT_EQ(folder(), strings({"data.dat", "korvalen", "started"}));
    EXPECT_EQ(readFile(file(QStringLiteral("korvalen"))), build);
    EXPECT_EQ(modeOf(file(QStringLiteral("korvalen"))), mode_t{0750});

    // The new build ran in the launcher's folder (the test runs elsewhere), in a session of its
    // own without a terminal, with nothing of this process open but /dev/null.
    const QStringList marker = QString::fromUtf8(readFile(file(QStringLiteral("started")))).split(u'\n');
    ASSERT_GE(marker.size(), 4);
    EXPECT_EQ(marker[0] + QLatin1Char('/'), exeDir_);
    EXPECT_NE(QDir::currentPath() + QLatin1Char('/'), exeDir_);
    EXPECT_EQ(marker[2], marker[1]) << "session id is the new build's own process id";
    EXPECT_NE(marker[2].toLongLong(), qint64{::getsid(0)});
    EXPECT_EQ(marker[3], QStringLiteral("no terminal"));
    for (qsizetype i = 4; i < marker.size(); ++i) {
        EXPECT_FALSE(marker[i].startsWith(u"socket:") || marker[i].startsWith(u"pipe:"))
            << marker[i].toStdString();
    }
    EXPECT_TRUE(marker.contains(QStringLiteral("/dev/null")));
}

// The SHA-256 beside the MD5, where the self element gives one, holds for the build that is swapped in.
TEST_F(SelfUpdateRun, AMatchingSha256IsNoRefusal) {
    placeLauncher(QStringLiteral("korvalen"));
    const QByteArray build = markerBuild();
    serveManifest(manifestXml(Entry{QStringLiteral("korvalen"), md5Hex(build), 4242, sha256Hex(build)}));
    serve("/korvalen.bz2", {200, bzip2(build).toStdString()});
    startLauncher();

    run();

    EXPECT_EQ(outcome_, -4);
    EXPECT_EQ(readFile(file(QStringLiteral("korvalen.new"))), build);
    endLauncher();
    ASSERT_TRUE(spinUntil([&] { return QFileInfo::exists(file(QStringLiteral("started"))); }));
    EXPECT_EQ(readFile(file(QStringLiteral("korvalen"))), build);
}

// Unsigned, the self element's size is what the progress counts: an archive longer than it is
// still the build (a signed manifest's size is the archive's exact length, and bounds it).
TEST_F(SelfUpdateRun, AnUnsignedSizeBelowTheArchivesIsNoRefusal) {
    placeLauncher(QStringLiteral("korvalen"));
    const QByteArray build = markerBuild();
    serveManifest(manifestXml(Entry{QStringLiteral("korvalen"), md5Hex(build), 20}));
    serve("/korvalen.bz2", {200, bzip2(build).toStdString()});
    startLauncher();

    run();

    EXPECT_EQ(outcome_, -4);
    EXPECT_EQ(readFile(file(QStringLiteral("korvalen.new"))), build);
    endLauncher();
    ASSERT_TRUE(spinUntil([&] { return QFileInfo::exists(file(QStringLiteral("started"))); }));
}

// Every way the self-update refuses: status 3, nothing written, the start button left as step 3
// of the run set it and the full check open for another try, data.dat as it was, no quit. The path
// refusals happen before anything is fetched.
struct Refusal {
    const char* name;
    QString path;
    enum Hash { Right, Wrong, LowerCase } hash = Right;
    QByteArray build = markerBuild();
    std::optional<Reply> reply;  // none: the bzip2 of build
    bool fetched = true;
    std::optional<qint64> size = std::nullopt;  // the self element's; none: the reply's length
    qint64 buildLimit = RunEnvironment{}.buildLimit;
    QString sha256 = {};  // the self element's; none: no attribute
};

void PrintTo(const Refusal& refusal, std::ostream* out) {
    *out << refusal.name;
}

class SelfUpdateRefusal : public SelfUpdateFixture, public ::testing::WithParamInterface<Refusal> {};

TEST_P(SelfUpdateRefusal, Status3AndNothingWritten) {
    const Refusal& c = GetParam();
    placeLauncher(QStringLiteral("korvalen"));
    QString hash = md5Hex(c.build);
    if (c.hash == Refusal::Wrong) {
        hash = md5Hex("another build");
    } else if (c.hash == Refusal::LowerCase) {
        hash = hash.toLower();
    }
    const Reply reply = c.reply.value_or(Reply{200, bzip2(c.build).toStdString()});
    const qint64 size = c.size.value_or(qint64(reply.body.size()));
    serveManifest(manifestXml(Entry{c.path, hash, size, c.sha256}));
    buildLimit_ = c.buildLimit;
    serveArchive(c.path, reply);
    serve("/korvalen.bz2", reply);
    const QStringList before = folder();

    run();

    ASSERT_FALSE(window_.status.captions.isEmpty());
    EXPECT_EQ(window_.status.captions.back(), kFailed);
    EXPECT_EQ(window_.status.tag(), 3);
    EXPECT_EQ(outcome_, 3);
    EXPECT_EQ(folder(), before);
    EXPECT_EQ(readFile(file(QStringLiteral("korvalen"))), QByteArray("the old build\n"));
    EXPECT_EQ(readFile(file(QStringLiteral("data.dat"))), QByteArray("\x07\0\0\0\0\0\0\0", 8));
    EXPECT_EQ(window_.start.changes, std::vector<bool>{false});
    EXPECT_EQ(window_.fullCheck.changes, (std::vector<bool>{false, true}));
    EXPECT_EQ(quitRequests_.load(), 0);
    if (!c.fetched) {
        EXPECT_EQ(requested(), Strings{"/files.xml"});
        EXPECT_EQ(window_.status.captions, (QStringList{kDownloadingList, QString(), kFailed}));
        EXPECT_TRUE(window_.box.shown.empty());
    } else if (reply.status != 200 || size < qint64(reply.body.size())) {
        EXPECT_EQ(window_.box.shown,
                  (Shown{{QStringLiteral("Could not download file korvalen"), QStringLiteral("Error")}}));
        EXPECT_EQ(window_.status.captions, (QStringList{kDownloadingList, QString(),
                                                        QStringLiteral("Downloading korvalen"), kFailed}));
    } else {
        EXPECT_TRUE(window_.box.shown.empty());
        EXPECT_EQ(requested(), (Strings{"/files.xml", "/korvalen.bz2"}));
        EXPECT_EQ(window_.status.captions,
                  (QStringList{kDownloadingList, QString(), QStringLiteral("Downloading korvalen"), QString(),
                               kFailed}));
    }
}

const QString kName = QStringLiteral("korvalen");

INSTANTIATE_TEST_SUITE_P(
    Refusals, SelfUpdateRefusal,
    ::testing::Values(
        Refusal{"HashMismatch", kName, Refusal::Wrong, markerBuild(), std::nullopt, true},
        // Upper case is the only form an MD5 text takes here, so this never matches.
        Refusal{"LowerCaseHash", kName, Refusal::LowerCase, markerBuild(), std::nullopt, true},
        // The MD5 matches, the SHA-256 beside it does not: a build made to collide with the MD5.
        Refusal{"Sha256Mismatch", kName, Refusal::Right, markerBuild(), std::nullopt, true, std::nullopt,
                RunEnvironment{}.buildLimit, sha256Hex("another build")},
        Refusal{"EmptyBuild", kName, Refusal::Right, QByteArray(), std::nullopt, true},
        Refusal{"EmptyResponse", kName, Refusal::Right, QByteArray(), Reply{200, ""}, true},
        Refusal{"NotBzip2", kName, Refusal::Right, markerBuild(), Reply{200, "#!/bin/sh\necho plain\n"},
                true},
        Refusal{"FetchFailure", kName, Refusal::Right, markerBuild(), Reply{404, "gone"}, true},
        // The build arrives through a file and is unpacked no further than the build limit.
        Refusal{"BuildPastTheLimit", kName, Refusal::Right, markerBuild(), std::nullopt, true, std::nullopt,
                100},
        Refusal{"Folder", QStringLiteral("bin/korvalen"), Refusal::Right, markerBuild(), std::nullopt, false},
        Refusal{"BackslashFolder", QStringLiteral("bin\\korvalen"), Refusal::Right, markerBuild(),
                std::nullopt, false},
        Refusal{"DotDot", QStringLiteral(".."), Refusal::Right, markerBuild(), std::nullopt, false},
        Refusal{"Dot", QStringLiteral("."), Refusal::Right, markerBuild(), std::nullopt, false},
        Refusal{"Rooted", QStringLiteral("/tmp/korvalen"), Refusal::Right, markerBuild(), std::nullopt,
                false},
        Refusal{"DriveRooted", QStringLiteral("C:korvalen"), Refusal::Right, markerBuild(), std::nullopt,
                false},
        Refusal{"Empty", QString(), Refusal::Right, markerBuild(), std::nullopt, false},
        Refusal{"Quote", QStringLiteral("it's"), Refusal::Right, markerBuild(), std::nullopt, false},
        Refusal{"DoubleQuote", QStringLiteral("a\"b"), Refusal::Right, markerBuild(), std::nullopt, false},
        Refusal{"Dollar", QStringLiteral("$(touch x)"), Refusal::Right, markerBuild(), std::nullopt, false},
        Refusal{"Semicolon", QStringLiteral("a;touch x"), Refusal::Right, markerBuild(), std::nullopt, false},
        Refusal{"Backtick", QStringLiteral("`touch x`"), Refusal::Right, markerBuild(), std::nullopt, false},
        Refusal{"Newline", QStringLiteral("a\ntouch x"), Refusal::Right, markerBuild(), std::nullopt, false},
        // The script removes itself before it starts the build: that build would be gone.
        Refusal{"TheScriptsName", QStringLiteral("update.sh"), Refusal::Right, markerBuild(), std::nullopt,
                false}),
    [](const ::testing::TestParamInfo<Refusal>& row) { return std::string(row.param.name); });

// The swap may replace only a regular file or nothing: a self path that names a folder, a link,
// data.dat, the game executable or a file the manifest lists is refused before a byte is fetched,
// and the folder (the launcher above all) stays exactly as it was.
struct SwapTarget {
    const char* name;
    QString path;
    std::function<void(const QString& exeDir, const QString& outside)> build;
    QString gameExe = {};
    QString listed = {};  // an entry of the manifest after the self element
};
void PrintTo(const SwapTarget& row, std::ostream* out) {
    *out << row.name;
}
class SwapTargetRefusal : public SelfUpdateFixture, public ::testing::WithParamInterface<SwapTarget> {};

TEST_P(SwapTargetRefusal, RefusedBeforeAByteIsFetched) {
    const SwapTarget& c = GetParam();
    placeLauncher(QStringLiteral("korvalen"));
    QTemporaryDir outside;
    ASSERT_TRUE(outside.isValid());
    c.build(exeDir_, outside.path());
    gameExe_ = c.gameExe;
    std::vector<Entry> entries;
    if (!c.listed.isEmpty()) {
        entries.push_back(Entry{c.listed, md5Hex("listed"), 10});
    }
    const QByteArray build = markerBuild();
    serveManifest(manifestXml(Entry{c.path, md5Hex(build), bzip2(build).size()}, entries));
    serveArchive(c.path, {200, bzip2(build).toStdString()});
    const QStringList before = folder();

    run();

    EXPECT_EQ(requested(), Strings{"/files.xml"});
    EXPECT_EQ(window_.status.captions, (QStringList{kDownloadingList, QString(), kFailed}));
    EXPECT_EQ(outcome_, 3);
    EXPECT_EQ(quitRequests_.load(), 0);
    EXPECT_EQ(folder(), before);
    EXPECT_EQ(readFile(file(QStringLiteral("korvalen"))), QByteArray("the old build\n"));
    EXPECT_TRUE(QDir(outside.path()).isEmpty());
}

bool link(const QString& path, const QString& target) {
    return ::symlink(QFile::encodeName(target).constData(), QFile::encodeName(path).constData()) == 0;
}

INSTANTIATE_TEST_SUITE_P(
    Targets, SwapTargetRefusal,
    ::testing::Values(
        SwapTarget{"Folder", QStringLiteral("korvalen2"),
                   [](const QString& exeDir, const QString&) {
                       ASSERT_TRUE(QDir().mkpath(exeDir + QStringLiteral("korvalen2")));
                   }},
        SwapTarget{"LinkToAFolderOutside", QStringLiteral("korvalen2"),
                   [](const QString& exeDir, const QString& outside) {
                       ASSERT_TRUE(link(exeDir + QStringLiteral("korvalen2"), outside));
                   }},
        SwapTarget{"LinkToTheLauncher", QStringLiteral("korvalen2"),
                   [](const QString& exeDir, const QString&) {
                       ASSERT_TRUE(link(exeDir + QStringLiteral("korvalen2"), QStringLiteral("korvalen")));
                   }},
        SwapTarget{"DataFile", QStringLiteral("data.dat"), [](const QString&, const QString&) {}},
        SwapTarget{"GameExecutable", QStringLiteral("game.sh"),
                   [](const QString& exeDir, const QString&) {
                       ASSERT_TRUE(writeFile(exeDir + QStringLiteral("game.sh"), "game"));
                   },
                   QStringLiteral("game.sh")},
        SwapTarget{"GameExecutableNotThereYet", QStringLiteral("game.sh"),
                   [](const QString&, const QString&) {}, QStringLiteral("game.sh")},
        SwapTarget{"GameExecutableUnderAnotherName", QStringLiteral("play"),
                   [](const QString& exeDir, const QString&) {
                       ASSERT_TRUE(writeFile(exeDir + QStringLiteral("bin/game.sh"), "game"));
                       ASSERT_EQ(::link(QFile::encodeName(exeDir + QStringLiteral("bin/game.sh")).constData(),
                                        QFile::encodeName(exeDir + QStringLiteral("play")).constData()),
                                 0);
                   },
                   QStringLiteral("bin\\game.sh")},
        SwapTarget{"ListedFile",
                   QStringLiteral("readme.txt"),
                   [](const QString& exeDir, const QString&) {
                       ASSERT_TRUE(writeFile(exeDir + QStringLiteral("readme.txt"), "r"));
                   },
                   {},
                   QStringLiteral("readme.txt")},
        SwapTarget{"BackupFolderName", QStringLiteral("backup"), [](const QString&, const QString&) {}},
        SwapTarget{"WorkFolderName", QStringLiteral(".korvalen-work"), [](const QString&, const QString&) {}},
        SwapTarget{"FolderWhereTheNewBuildGoes", QStringLiteral("korvalen2"),
                   [](const QString& exeDir, const QString&) {
                       ASSERT_TRUE(QDir().mkpath(exeDir + QStringLiteral("korvalen2.new")));
                   }}),
    [](const auto& row) { return std::string(row.param.name); });

TEST_F(SelfUpdateRun, SameHashGoesOnWithTheEntriesFromTheThirdChild) {
    placeLauncher(QStringLiteral("korvalen"));
    const QByteArray notes = "notes of the game\n";
    serveManifest(manifestXml(Entry{QStringLiteral("korvalen"), md5Hex("the old build\n"), 14},
                              {Entry{QStringLiteral("notes.txt"), md5Hex(notes), bzip2(notes).size()}}));
    serve("/korvalen.bz2", {200, bzip2(markerBuild()).toStdString()});
    serve("/notes.txt.bz2", {200, bzip2(notes).toStdString()});

    run();

    EXPECT_EQ(requested(), (Strings{"/files.xml", "/notes.txt.bz2"}));
    EXPECT_EQ(readFile(file(QStringLiteral("notes.txt"))), notes);
    EXPECT_EQ(window_.status.captions.back(), QStringLiteral("You may start the game"));
    EXPECT_EQ(window_.start.changes, (std::vector<bool>{false, true}));
    EXPECT_EQ(quitRequests_.load(), 0);
    EXPECT_EQ(folder(), strings({"data.dat", "korvalen", "notes.txt"}));
}

}  // namespace
}  // namespace korvalen::test
