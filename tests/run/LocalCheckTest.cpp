// The local check over real folders, its files hashed on the update thread or on a pool ahead of
// the walk: what the walk shows and decides is the same however many threads hash and in whatever
// order they finish, no file is read through a link, and no thread of the pool outlives its run.
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <set>

#include "Archives.h"
#include "Printers.h"
#include "RecordedSettings.h"
#include "Recorders.h"
#include "RunLoop.h"
#include "TestServer.h"
#include "platform/Digest.h"
#include "update/DownloaderThread.h"
#include "update/HashPool.h"

using namespace korvalen;
using namespace korvalen::test;

namespace {

// One manifest entry. Its archive is served only when the run is expected to fetch it, so that
// a large file that stays needs no archive; size is what the manifest says (the archive's when 0).
struct Item {
    QString path;  // as the manifest writes it
    QByteArray content;
    bool once = false;
    bool withSha256 = false;
    bool served = true;
    qint64 size = 0;
};

QString sha256Of(const QByteArray& bytes) {
    return Digest::hexOf(Digest::Algorithm::Sha256, bytes);
}

// A file of zeros that takes no room on the disk, for hashing that takes a while.
bool writeSparse(const QString& path, qint64 size) {
    QFile file(path);
    return QDir().mkpath(QFileInfo(path).absolutePath()) && file.open(QIODevice::WriteOnly) &&
           file.resize(size);
}

// The threads of this process that bear the pool's name.
int hashThreadsAlive() {
    int alive = 0;
    for (const QString& task :
         QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile comm(QStringLiteral("/proc/self/task/%1/comm").arg(task));
        if (comm.open(QIODevice::ReadOnly) && comm.readAll().trimmed() == HashPool::threadName()) {
            ++alive;
        }
    }
    return alive;
}

class LocalCheck : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(serverDir_.isValid() && gameDir_.isValid() && outsideDir_.isValid());
        server_.serveDirectory(serverDir_.path());
        server_.start();
        environment_.exeDir = game(QString());
        environment_.ignoreSelfElement = true;
        environment_.progressInterval = std::chrono::milliseconds(0);  // every entry shown
    }

    void publish(const std::vector<Item>& items) {
        QString xml = QStringLiteral("<files>\n<header timestamp=\"10\"/>\n");
        for (const Item& item : items) {
            const QByteArray archive = item.served ? bzip2(item.content) : QByteArray();
            if (item.served) {
                ASSERT_TRUE(writeFile(
                    serverDir_.filePath(QString(item.path).replace(u'\\', u'/') + QStringLiteral(".bz2")),
                    archive));
            }
            xml += QStringLiteral("<file path=\"%1\" hash=\"%2\" size=\"%3\"%4%5/>\n")
                       .arg(item.path, md5Hex(item.content),
                            QString::number(item.size > 0 ? item.size : archive.size()),
                            item.once ? QStringLiteral(" once=\"\"") : QString(),
                            item.withSha256 ? QStringLiteral(" sha256=\"%1\"").arg(sha256Of(item.content))
                                            : QString());
        }
        ASSERT_TRUE(writeFile(serverDir_.filePath(QStringLiteral("files.xml")),
                              (xml + QStringLiteral("</files>\n")).toUtf8()));
    }

    QString game(const QString& relative) const { return gameDir_.path() + QLatin1Char('/') + relative; }
    QString outside(const QString& relative) const {
        return outsideDir_.path() + QLatin1Char('/') + relative;
    }

    std::unique_ptr<TDownloaderThread> makeRun(int threads) {
        environment_.hashThreads = threads;
        DownloadSettings settings = recordedSettings(window_, texts_, server_.baseUrl());
        settings.fullCheck = true;
        return std::make_unique<TDownloaderThread>(true, settings, &taskbar_, &stamp_, environment_);
    }
    int run(int threads) {
        const std::unique_ptr<TDownloaderThread> thread = makeRun(threads);
        EXPECT_TRUE(runUntilFinished(*thread));
        return thread->outcomeTag();
    }

    // Archive paths the server was asked for.
    std::set<std::string> fetched() const {
        std::set<std::string> out;
        for (const std::string& p : server_.paths()) {
            if (p != "/files.xml") {
                out.insert(p);
            }
        }
        return out;
    }

    QTemporaryDir serverDir_;
    QTemporaryDir gameDir_;
    QTemporaryDir outsideDir_;
    TestServer server_;
    TextList texts_{TextList::english()};
    RecordingWindow window_;
    RunEnvironment environment_ = recordedEnvironment(window_);
    TaskbarProgress* taskbar_ = nullptr;
    quint64 stamp_ = 0;
};

class Threads : public LocalCheck, public ::testing::WithParamInterface<int> {};

// A large file first and many small ones after it: the small ones are done long before it, yet
// the walk names every entry in the list's order, moves the bar one entry at a time, and decides
// each by its own file. Files that cannot be read (a link, a file without read access) are
// transferred like those that differ.
TEST_P(Threads, WalkKeepsTheListsOrderAndDecidesEachEntryByItsFile) {
    const qint64 bigSize = qint64(24) << 20;
    std::vector<Item> items{
        {QStringLiteral("big.dat"), QByteArray(bigSize, '\0'), false, true, false, bigSize}};
    ASSERT_TRUE(writeSparse(game(QStringLiteral("big.dat")), bigSize));
    std::set<std::string> expected;
    const bool root = ::geteuid() == 0;  // reads whatever the mode says
    for (int n = 0; n < 36; ++n) {
        const QString name = QStringLiteral("t%1.dat").arg(n, 2, 10, QLatin1Char('0'));
        const QString local = game(QStringLiteral("sub/") + name);
        const QByteArray content = sampleBytes(100 + n * 37, quint32(n));
        Item item{QStringLiteral("sub\\") + name, content};
        item.withSha256 = n % 2 == 0;
        bool fetches = true;
        switch (n % 6) {
            case 0:  // intact
                ASSERT_TRUE(writeFile(local, content));
                fetches = false;
                break;
            case 1:  // differs
                ASSERT_TRUE(writeFile(local, content + "!"));
                break;
            case 2:  // missing
                break;
            case 3:  // differs, but once there it is never replaced
                item.once = true;
                ASSERT_TRUE(writeFile(local, "old"));
                fetches = false;
                break;
            case 4:  // a link to an intact copy
                ASSERT_TRUE(writeFile(game(QStringLiteral("copies/") + name), content));
                ASSERT_EQ(::symlink(QFile::encodeName(game(QStringLiteral("copies/") + name)).constData(),
                                    QFile::encodeName(local).constData()),
                          0);
                break;
            case 5:  // intact but not readable
                ASSERT_TRUE(writeFile(local, content, 0));
                fetches = !root;
                break;
        }
        if (fetches) {
            expected.insert("/sub/" + name.toStdString() + ".bz2");
        }
        items.push_back(item);
    }
    publish(items);

    EXPECT_EQ(run(GetParam()), 6);
    EXPECT_EQ(fetched(), expected);
    QStringList names{QStringLiteral("Checking files")};
    std::vector<qint64> positions;
    for (qsizetype i = 0; i < qsizetype(items.size()); ++i) {
        names.append(QStringLiteral("Checking ") + fileNamePart(items[std::size_t(i)].path));
        positions.push_back(i);
    }
    names.append(QString());
    positions.push_back(0);
    const qsizetype from = window_.status.captions.indexOf(QStringLiteral("Checking files"));
    ASSERT_GE(from, 0);
    EXPECT_EQ(window_.status.captions.mid(from, names.size()), names);
    ASSERT_GE(window_.totalBar.positions.size(), positions.size() + 1);
    // The manifest's own download moves the total bar first; the check follows.
    EXPECT_EQ(std::vector<qint64>(window_.totalBar.positions.begin() + 1,
                                  window_.totalBar.positions.begin() + 1 + qsizetype(positions.size())),
              positions);
    for (int n = 4; n < 36; n += 6) {
        const QString local = game(QStringLiteral("sub/t%1.dat").arg(n, 2, 10, QLatin1Char('0')));
        EXPECT_FALSE(QFileInfo(local).isSymLink()) << "the transfer put a file in the link's place";
        EXPECT_EQ(readFile(local), items[std::size_t(n + 1)].content);
    }
}

INSTANTIATE_TEST_SUITE_P(Counts, Threads, ::testing::Values(1, 2, 8),
                         [](const auto& row) { return "Threads" + std::to_string(row.param); });

// A large file is hashed on two threads at once, its MD5 on one and its SHA-256 on the other:
// it is current only when both match.
struct LaneCase {
    const char* name;
    bool md5Matches;
    bool sha256Matches;
};
void PrintTo(const LaneCase& row, std::ostream* out) {
    *out << row.name;
}
class TwoLanes : public LocalCheck, public ::testing::WithParamInterface<LaneCase> {};

TEST_P(TwoLanes, LargeFileIsCurrentOnlyWhenBothDigestsMatch) {
    const LaneCase& c = GetParam();
    const qint64 size = qint64(16) << 20;
    ASSERT_TRUE(writeSparse(game(QStringLiteral("big.dat")), size));
    const QByteArray zeros(size, '\0');
    // Small files beside it, so that the pool has threads to spare for the second lane.
    QString xml = QStringLiteral(
                      "<files><header timestamp=\"10\"/>"
                      "<file path=\"big.dat\" hash=\"%1\" sha256=\"%2\" size=\"%3\"/>")
                      .arg(c.md5Matches ? md5Hex(zeros) : md5Hex("other"),
                           c.sha256Matches ? sha256Of(zeros) : sha256Of("other"), QString::number(size));
    for (int n = 0; n < 4; ++n) {
        const QByteArray content = QByteArray::number(n);
        ASSERT_TRUE(writeFile(game(QStringLiteral("small%1.dat").arg(n)), content));
        xml +=
            QStringLiteral("<file path=\"small%1.dat\" hash=\"%2\" size=\"1\"/>").arg(n).arg(md5Hex(content));
    }
    xml += QStringLiteral("</files>");
    ASSERT_TRUE(writeFile(serverDir_.filePath(QStringLiteral("files.xml")), xml.toUtf8()));

    const bool current = c.md5Matches && c.sha256Matches;
    EXPECT_EQ(run(4), current ? 7 : 3) << "an entry kept finds no archive on the server";
    EXPECT_EQ(fetched().count("/big.dat.bz2"), current ? 0u : 1u);
}

INSTANTIATE_TEST_SUITE_P(Cases, TwoLanes,
                         ::testing::Values(LaneCase{"BothMatch", true, true},
                                           LaneCase{"Md5Differs", false, true},
                                           LaneCase{"Sha256Differs", true, false}),
                         [](const auto& row) { return std::string(row.param.name); });

// A link put in a file's place, or in the place of a folder on its way, once the check has begun
// is never read, though what it leads to outside is the published file itself: the file counts as
// one that cannot be read, and the transfer replaces the link or refuses the folder.
struct LinkCase {
    const char* name;
    const char* entry;   // manifest path
    const char* linked;  // what becomes a link to the same place outside
    int threads;
    int outcome;
};
void PrintTo(const LinkCase& row, std::ostream* out) {
    *out << row.name;
}
class LinkDuringTheCheck : public LocalCheck, public ::testing::WithParamInterface<LinkCase> {};

TEST_P(LinkDuringTheCheck, IsNotRead) {
    const LinkCase& c = GetParam();
    const QByteArray content = sampleBytes(5000, 3);
    const QString entry = QString::fromLatin1(c.entry);
    const QString relative = QString(entry).replace(u'\\', u'/');
    const QString linked = QString::fromLatin1(c.linked);
    publish({{entry, content}});
    ASSERT_TRUE(writeFile(game(relative), content));
    ASSERT_TRUE(writeFile(outside(relative), content));
    window_.status.onCaption = [&](const QString& caption) {
        if (caption == QStringLiteral("Checking files")) {
            ASSERT_TRUE(QFileInfo(game(linked)).isDir() ? QDir(game(linked)).removeRecursively()
                                                        : QFile::remove(game(linked)));
            ASSERT_EQ(::symlink(QFile::encodeName(outside(linked)).constData(),
                                QFile::encodeName(game(linked)).constData()),
                      0);
        }
    };

    EXPECT_EQ(run(c.threads), c.outcome) << "7 would mean that the file outside was read";
    EXPECT_EQ(readFile(outside(relative)), content);
    if (c.outcome == 6) {
        EXPECT_FALSE(QFileInfo(game(relative)).isSymLink());
        EXPECT_EQ(readFile(game(relative)), content);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, LinkDuringTheCheck,
                         ::testing::Values(LinkCase{"FileOnThePool", "x.dat", "x.dat", 4, 6},
                                           LinkCase{"FileOnTheUpdateThread", "x.dat", "x.dat", 1, 6},
                                           LinkCase{"FolderOnThePool", "sub\\x.dat", "sub", 4, 3},
                                           LinkCase{"FolderOnTheUpdateThread", "sub\\x.dat", "sub", 1, 3}),
                         [](const auto& row) { return std::string(row.param.name); });

// The window destroys a run whose check is hashing large files: the hashing stops, and the run's
// end waits for every thread of the pool.
TEST_F(LocalCheck, DestroyedMidCheckLeavesNoHashThread) {
    std::vector<Item> items;
    for (int n = 0; n < 6; ++n) {
        const QString name = QStringLiteral("f%1.dat").arg(n);
        ASSERT_TRUE(writeSparse(game(name), qint64(512) << 20));
        items.push_back({name, "not what is there", false, false, false, qint64(512) << 20});
    }
    publish(items);
    std::unique_ptr<TDownloaderThread> run = makeRun(3);
    run->start();
    ASSERT_TRUE(spinUntil([&] { return window_.status.caption() == QStringLiteral("Checking f0.dat"); }));
    EXPECT_GT(hashThreadsAlive(), 0);
    run.reset();

    EXPECT_EQ(hashThreadsAlive(), 0);
    EXPECT_TRUE(fetched().empty());
    EXPECT_TRUE(window_.box.shown.empty());
    EXPECT_EQ(stamp_, 0u);
}

}  // namespace
