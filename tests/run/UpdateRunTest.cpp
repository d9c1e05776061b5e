// Whole update runs against a real HTTP server on 127.0.0.1, with recording views.
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtEndian>

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>

#include "Archives.h"
#include "Printers.h"
#include "RecordedSettings.h"
#include "Recorders.h"
#include "RunLoop.h"
#include "TestServer.h"
#include "update/DownloaderThread.h"

using namespace korvalen;
using namespace korvalen::test;

namespace {

// One line of the manifest under test together with the bytes behind it. The flags are independent
// of each other, so an entry may be critical and once at the same time, as critonce.dat is below.
struct Entry {
    QString path;  // as the manifest writes it, with backslashes
    QByteArray content;
    bool critical = false;
    bool once = false;
};

// The eight bytes expected in data.dat: the stamp as a little-endian 64-bit number, whatever the
// byte order of the host. 0x10 gives the byte 10 (hex) followed by seven zero bytes.
QByteArray stampBytes(quint64 stamp) {
    const quint64 le = qToLittleEndian(stamp);
    return QByteArray(reinterpret_cast<const char*>(&le), 8);
}

// The server folder and the game folder are separate temporary directories, so what a run places
// can be told apart from what was published. A test publishes, arranges the game folder and
// stamp_, changes environment_ or taskbar_ if it needs to, and then calls run(), which hands these
// over as they stand at that moment.
class UpdateRun : public ::testing::Test {
protected:
    void SetUp() override {
        server_.serveDirectory(serverDir_.path());
        server_.start();
        environment_.exeDir = gameDir_.path() + QLatin1Char('/');
        environment_.ignoreSelfElement = true;
    }

    // Archives and files.xml for entries, as an operator would publish them.
    void publish(const std::vector<Entry>& entries, const QString& timestamp = QStringLiteral("10")) {
        // The run reads the timestamp as hexadecimal, so the default "10" comes back as 0x10,
        // which is 16 and not ten. Expected stamps have to be written in the same base.
        QString xml =
            QStringLiteral("<?xml version=\"1.0\"?>\n<files>\n<header timestamp=\"%1\"/>\n").arg(timestamp);
        for (const Entry& e : entries) {
            const QByteArray archive = bzip2(e.content);
            // A copy, because replace() changes the string in place. The archive is stored under
            // forward slashes, while the XML below still gets e.path with its backslashes.
            QString server = e.path;
            ASSERT_TRUE(writeFile(serverDir_.filePath(server.replace(QLatin1Char('\\'), QLatin1Char('/')) +
                                                      QStringLiteral(".bz2")),
                                  archive));
            // The hash covers the unpacked content, but the size is the length of the archive,
            // since progress counts transferred bytes. All five values go into a single arg()
            // call, so a percent sign inside one value is not taken for a placeholder of the next.
            xml += QStringLiteral("<%1 path=\"%2\" hash=\"%3\" size=\"%4\"%5/>\n")
                       .arg(e.critical ? QStringLiteral("critical") : QStringLiteral("file"), e.path,
                            md5Hex(e.content), QString::number(archive.size()),
                            e.once ? QStringLiteral(" once=\"\"") : QString());
        }
        xml += QStringLiteral("</files>\n");
        ASSERT_TRUE(writeFile(serverDir_.filePath(QStringLiteral("files.xml")), xml.toUtf8()));
    }

    QString game(const QString& relative) const { return gameDir_.filePath(relative); }

    // Needs the started server, because the base URL comes from it; SetUp() has seen to that
    // before a test body runs.
    DownloadSettings settings(bool fullCheck) {
        DownloadSettings s = recordedSettings(window_, texts_, server_.baseUrl());
        s.gameExe = QStringLiteral("game.sh");
        s.fullCheck = fullCheck;
        return s;
    }

    // Runs one update to its end and returns the outcome the tests compare: 6 after files were
    // transferred, 7 when nothing had to be, 3 on failure. The thread object lives only inside
    // this call, so whatever a test wants to know afterwards must come from window_, stamp_, the
    // server or the folder.
    int run(const DownloadSettings& s) {
        // The run gets the addresses of taskbar_ and stamp_, not their values. A test can
        // therefore take the taskbar away by nulling the member, and reads the newly recorded
        // timestamp from stamp_.
        TDownloaderThread thread(true, s, &taskbar_, &stamp_, environment_);
        // Lets a view callback reach the running thread. It is cleared before the thread goes out
        // of scope, so a callback must check it for null.
        current_ = &thread;
        EXPECT_TRUE(runUntilFinished(thread));
        current_ = nullptr;
        return thread.outcomeTag();
    }
    int run(bool fullCheck = false) { return run(settings(fullCheck)); }

    // Archive paths the server was asked for, without the manifest.
    std::set<std::string> fetched() const {
        // A set drops order and repetition, so the comparison holds however concurrent transfers
        // interleave. It also means that a file requested twice looks the same as one requested
        // once.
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
    TestServer server_;
    TextList texts_{TextList::english()};
    // Must stay declared ahead of environment_ and taskbar_, whose initialisers use it; members
    // are initialised in order of declaration.
    RecordingWindow window_;
    RunEnvironment environment_ = recordedEnvironment(window_);
    TaskbarProgress* taskbar_ = &window_.taskbar;
    // Stands for the timestamp kept from the last successful run. At 0 a manifest with a higher
    // timestamp counts as newer, so a test that wants the "not newer" path has to set it.
    quint64 stamp_ = 0;
    TDownloaderThread* current_ = nullptr;
};

// Which files a run verifies depends on the kind of check and on whether the manifest is newer.
struct CheckCase {
    const char* name;
    bool fullCheck;
    quint64 stored;  // the manifest says 0x10
    std::set<std::string> fetched;
    bool writesDataFile;
};

class RunCases : public UpdateRun, public ::testing::WithParamInterface<CheckCase> {};

TEST_P(RunCases, VerifiesAndRecordsAsTheCaseSays) {
    const CheckCase& c = GetParam();
    const QByteArray good = sampleBytes(5000, 1);
    const QByteArray stale = sampleBytes(5000, 2);
    // Each entry stands for one rule. The four stale files differ only in their flags,
    // sub\missing.dat is absent, and the two intact ones must not be fetched even where they are
    // verified. critonce.dat shows that once wins over critical: it is stale, yet no case expects
    // it to be fetched.
    publish({{QStringLiteral("crit.dat"), good, true, false},
             {QStringLiteral("plain.dat"), good},
             {QStringLiteral("once.dat"), good, false, true},
             {QStringLiteral("critonce.dat"), good, true, true},
             {QStringLiteral("sub\\missing.dat"), good},
             {QStringLiteral("intact.dat"), good},
             {QStringLiteral("intactcrit.dat"), good, true, false}});
    for (const char* stalePath : {"crit.dat", "plain.dat", "once.dat", "critonce.dat"}) {
        ASSERT_TRUE(writeFile(game(QString::fromLatin1(stalePath)), stale));
    }
    ASSERT_TRUE(writeFile(game(QStringLiteral("intact.dat")), good));
    ASSERT_TRUE(writeFile(game(QStringLiteral("intactcrit.dat")), good));
    stamp_ = c.stored;

    // 6 in all four cases, because crit.dat is stale and sub\missing.dat is absent whatever the
    // kind of check, so there is something to transfer each time.
    EXPECT_EQ(run(c.fullCheck), 6);
    EXPECT_EQ(fetched(), c.fetched);
    for (const std::string& p : c.fetched) {
        // Turns a request path back into a local one: mid(1) drops the leading slash and
        // chopped(4) the ".bz2", so "/sub/missing.dat.bz2" becomes "sub/missing.dat".
        const QString local = game(QString::fromStdString(p).mid(1).chopped(4));
        EXPECT_EQ(readFile(local), good) << p;
        EXPECT_FALSE(QFile::exists(local + QStringLiteral(".bz2"))) << "archive left behind: " << p;
    }
    EXPECT_EQ(readFile(game(QStringLiteral("once.dat"))), stale) << "a once file is never verified";
    // Whether data.dat appears depends on the manifest being newer and not on files having been
    // fetched: FullNotNewer transfers three files and still writes none.
    EXPECT_EQ(QFile::exists(game(QStringLiteral("data.dat"))), c.writesDataFile);
    if (c.writesDataFile) {
        EXPECT_EQ(readFile(game(QStringLiteral("data.dat"))), stampBytes(0x10));
        EXPECT_EQ(stamp_, 0x10u);
    }
    EXPECT_EQ(window_.status.caption(), QStringLiteral("You may start the game"));
    EXPECT_EQ(window_.status.tag(), 6);
    EXPECT_TRUE(window_.start.isEnabled());
    EXPECT_TRUE(window_.fullCheck.isEnabled());
}

// Newer means strictly greater: a stored 0x10 equals the manifest's and does not count, while 0x0F
// does. A quick check with a manifest that is not newer leaves the stale plain.dat alone; either a
// newer manifest or a full check is enough to have it verified and fetched.
INSTANTIATE_TEST_SUITE_P(
    Checks, RunCases,
    ::testing::Values(
        CheckCase{"QuickNotNewer", false, 0x10, {"/crit.dat.bz2", "/sub/missing.dat.bz2"}, false},
        CheckCase{
            "QuickNewer", false, 0x0F, {"/crit.dat.bz2", "/plain.dat.bz2", "/sub/missing.dat.bz2"}, true},
        CheckCase{
            "FullNotNewer", true, 0x10, {"/crit.dat.bz2", "/plain.dat.bz2", "/sub/missing.dat.bz2"}, false},
        CheckCase{
            "FullNewer", true, 0x0F, {"/crit.dat.bz2", "/plain.dat.bz2", "/sub/missing.dat.bz2"}, true}),
    [](const auto& row) { return std::string(row.param.name); });

// stamp_ is still 0 here, so even the timestamp 1 is greater and gets recorded.
TEST_F(UpdateRun, FirstStartCountsAnyTimestampAsNewer) {
    publish({{QStringLiteral("a.dat"), "a"}}, QStringLiteral("1"));
    EXPECT_EQ(run(), 6);
    EXPECT_EQ(readFile(game(QStringLiteral("data.dat"))), stampBytes(1));
}

TEST_F(UpdateRun, NothingToTransferEndsUpToDate) {
    publish({{QStringLiteral("a.dat"), "a"}});
    ASSERT_TRUE(writeFile(game(QStringLiteral("a.dat")), "a"));
    // Equal to the manifest's timestamp, so nothing new is to be recorded and data.dat must stay
    // absent at the end.
    stamp_ = 0x10;
    EXPECT_EQ(run(), 7);
    EXPECT_EQ(window_.status.caption(), QStringLiteral("All files are up to date"));
    EXPECT_TRUE(window_.start.isEnabled());
    // Two endings are accepted: the taskbar was not touched at all, or its last state was
    // NoProgress. A progress display left standing would fail.
    EXPECT_TRUE(window_.taskbar.states().empty() ||
                window_.taskbar.states().back() == TaskbarProgress::State::NoProgress);
    EXPECT_FALSE(QFile::exists(game(QStringLiteral("data.dat"))));
}

// The manifest does arrive here, only with no bytes in it. The box is for a download that failed,
// so this failure shows in the status line alone.
TEST_F(UpdateRun, EmptyManifestBodyFailsWithoutABox) {
    ASSERT_TRUE(writeFile(serverDir_.filePath(QStringLiteral("files.xml")), QByteArray()));
    EXPECT_EQ(run(), 3);
    EXPECT_TRUE(window_.box.shown.empty());
    EXPECT_EQ(window_.status.caption(), QStringLiteral("Could not update files"));
    EXPECT_EQ(window_.status.tag(), 3);
    // The recorded changes are compared as a whole: the start button is disabled once and not
    // enabled again, whereas the full check is disabled and then reopened.
    EXPECT_EQ(window_.start.changes, std::vector<bool>{false});
    EXPECT_EQ(window_.fullCheck.changes, (std::vector<bool>{false, true}));
}

TEST_F(UpdateRun, FailedManifestShowsOneBoxAndBlanksTheSpeed) {
    // Nothing was published, so the request for files.xml fails. The caption is planted first
    // because a line that was empty from the start could not show that the run blanks it.
    window_.speed.setCaption(QStringLiteral("1 KB/s"));
    EXPECT_EQ(run(), 3);
    // Has to be an ASSERT, since the next lines index the first box and would read past the end of
    // an empty list.
    ASSERT_EQ(window_.box.shown.size(), 1u);
    EXPECT_EQ(window_.box.shown[0].first, QStringLiteral("Could not download file files.xml"));
    EXPECT_EQ(window_.box.shown[0].second, QStringLiteral("Error"));
    EXPECT_EQ(window_.status.caption(), QStringLiteral("Could not update files"));
    EXPECT_EQ(window_.speed.caption(), QString());
    EXPECT_FALSE(window_.start.isEnabled());
}

// One request after the other, the run stops at the failed file; with several at once, files
// after it may have arrived, but none of them is placed, and the box still names the first file
// of the list that failed, wherever the later failures and the completions came in time.
class FailedTransfer : public UpdateRun, public ::testing::WithParamInterface<int> {};

TEST_P(FailedTransfer, OnTheThirdOfFiveStopsThere) {
    // Set before run(), which passes environment_ to the thread it creates. With 8 allowed and
    // five entries, all archives can be under way at once.
    environment_.http.maxTransfers = GetParam();
    std::vector<Entry> entries;
    for (int i = 1; i <= 5; ++i) {
        entries.push_back({QStringLiteral("data\\f%1.dat").arg(i), sampleBytes(20000, quint32(i))});
    }
    publish(entries);
    // Removed after publishing, so the manifest still lists both files. f5 fails as well, and with
    // concurrent transfers it may fail before f3 does; the box must name f3 all the same.
    ASSERT_TRUE(QFile::remove(serverDir_.filePath(QStringLiteral("data/f3.dat.bz2"))));
    ASSERT_TRUE(QFile::remove(serverDir_.filePath(QStringLiteral("data/f5.dat.bz2"))));
    ASSERT_TRUE(writeFile(game(QStringLiteral("data.dat")), stampBytes(0x0F)));
    // Older than the manifest's 0x10, so a run that succeeded would replace both this value and
    // data.dat. Finding 0x0F in both places afterwards shows that a failed run records nothing.
    stamp_ = 0x0F;

    EXPECT_EQ(run(), 3);
    EXPECT_EQ(readFile(game(QStringLiteral("data/f1.dat"))), entries[0].content);
    EXPECT_EQ(readFile(game(QStringLiteral("data/f2.dat"))), entries[1].content);
    EXPECT_FALSE(QFile::exists(game(QStringLiteral("data/f3.dat"))));
    // The whole listing is compared, hidden names included, so this also catches an f4.dat that
    // was placed although its transfer completed after the failure.
    EXPECT_EQ(
        QDir(game(QStringLiteral("data"))).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
        (QStringList{QStringLiteral("f1.dat"), QStringLiteral("f2.dat")}))
        << "what the failed download wrote went with the run's work folder";
    EXPECT_FALSE(QFileInfo::exists(game(QStringLiteral(".korvalen-work"))));
    // Holds only for one transfer at a time. With several, f4 may have been requested before f3
    // failed, so the concurrent case asserts nothing about it.
    if (GetParam() == 1) {
        EXPECT_EQ(fetched().count("/data/f4.dat.bz2"), 0u);
    }
    EXPECT_EQ(window_.box.shown.size(), 1u);
    EXPECT_EQ(window_.box.shown[0].first, QStringLiteral("Could not download file data\\f3.dat"));
    EXPECT_EQ(window_.fileBar.position(), window_.fileBar.max());
    EXPECT_EQ(window_.totalBar.position(), window_.totalBar.max());
    EXPECT_EQ(window_.taskbar.states().back(), TaskbarProgress::State::NoProgress);
    EXPECT_EQ(window_.status.caption(), QStringLiteral("Could not update files"));
    EXPECT_EQ(window_.status.tag(), 3);
    EXPECT_FALSE(window_.start.isEnabled());
    EXPECT_EQ(readFile(game(QStringLiteral("data.dat"))), stampBytes(0x0F));
    EXPECT_EQ(stamp_, 0x0Fu);
}

INSTANTIATE_TEST_SUITE_P(Transfers, FailedTransfer, ::testing::Values(1, 8),
                         [](const ::testing::TestParamInfo<int>& row) {
                             return row.param == 1 ? std::string("OneByOne") : std::string("Concurrent");
                         });

TEST_F(UpdateRun, BackupFolderFromBeforeIsEmptiedThenFilled) {
    const QByteArray content = sampleBytes(3000, 7);
    publish({{QStringLiteral("data\\maps\\a.dat"), content}});
    // A leftover in a subfolder the new run does not use, so it can disappear only if the old
    // backup is emptied and not merely overwritten.
    ASSERT_TRUE(writeFile(game(QStringLiteral("backup/old/left.dat")), "old"));
    DownloadSettings s = settings(false);
    s.backup = true;
    EXPECT_EQ(run(s), 6);
    EXPECT_FALSE(QFile::exists(game(QStringLiteral("backup/old/left.dat"))));
    // The backup keeps the archive's bytes under the file's own name without ".bz2", while the
    // game folder gets the unpacked content.
    EXPECT_EQ(readFile(game(QStringLiteral("backup/data/maps/a.dat"))), bzip2(content));
    EXPECT_EQ(readFile(game(QStringLiteral("data/maps/a.dat"))), content);
}

TEST_F(UpdateRun, DataFileLiesBesideTheGameExecutable) {
    struct Case {
        const char* gameExe;
        const char* dataFile;
    };
    for (const Case& c : {Case{"game.sh", "data.dat"}, Case{"bin\\game.sh", "bin/data.dat"}}) {
        // The second case needs an empty folder: with bin/game.sh still in place from the first,
        // nothing would be transferred and the outcome would be 7 instead of 6.
        // removeRecursively() deletes the folder itself too, hence the mkpath() after it.
        QDir(gameDir_.path()).removeRecursively();
        QDir().mkpath(gameDir_.path());
        publish({{QStringLiteral("bin\\game.sh"), "#!/bin/sh\n"}});
        // The first run left 0x10 here. Without the reset the second would find the manifest not
        // newer and write no data.dat.
        stamp_ = 0;
        DownloadSettings s = settings(false);
        s.gameExe = QString::fromLatin1(c.gameExe);
        EXPECT_EQ(run(s), 6) << c.gameExe;
        EXPECT_EQ(readFile(game(QString::fromLatin1(c.dataFile))), stampBytes(0x10)) << c.gameExe;
    }
}

TEST_F(UpdateRun, CheckCountsEntriesOnTheTotalBarAndNamesEachFile) {
    publish({{QStringLiteral("a.dat"), "a"},
             {QStringLiteral("b.dat"), "b"},
             {QStringLiteral("sub\\c.dat"), "c"}});
    ASSERT_TRUE(writeFile(game(QStringLiteral("a.dat")), "a"));
    ASSERT_TRUE(writeFile(game(QStringLiteral("b.dat")), "b"));
    environment_.progressInterval = std::chrono::milliseconds(0);  // every entry shown
    EXPECT_EQ(run(), 6);
    // The manifest's own download moves the total bar first; the check follows.
    ASSERT_GE(window_.totalBar.positions.size(), 5u);
    // Skips position 0, which belongs to the manifest's download. The check then shows the number
    // of entries already done, 0, 1 and 2 for three entries, and returns the bar to 0 before the
    // transfer uses it.
    EXPECT_EQ(
        std::vector<qint64>(window_.totalBar.positions.begin() + 1, window_.totalBar.positions.begin() + 5),
        (std::vector<qint64>{0, 1, 2, 0}));
    EXPECT_EQ(window_.totalBar.maxes.front(), 3);
    // The status line shows a file's name without its folder, so sub\c.dat appears as c.dat. a.dat
    // and b.dat are checked because the manifest is newer, but both match, which leaves c.dat as
    // the only download.
    const QStringList expected = {QStringLiteral("Downloading updates list"),
                                  QString(),
                                  QStringLiteral("Checking files"),
                                  QStringLiteral("Checking a.dat"),
                                  QStringLiteral("Checking b.dat"),
                                  QStringLiteral("Checking c.dat"),
                                  QString(),
                                  QStringLiteral("Downloading c.dat")};
    EXPECT_EQ(window_.status.captions.mid(0, expected.size()), expected);
    EXPECT_EQ(window_.totalBar.maxes.at(1), bzip2("c").size()) << "the transfer counts bytes of what is left";
}

// A walk over many small files hands its progress over at a bounded rate, and still ends with
// the bar back at 0 and the status line blank.
TEST_F(UpdateRun, CheckOfManySmallFilesHandsOverAtABoundedRate) {
    std::vector<Entry> entries;
    for (int n = 0; n < 400; ++n) {
        entries.push_back({QStringLiteral("many\\f%1.dat").arg(n), QByteArray::number(n)});
        ASSERT_TRUE(writeFile(game(QStringLiteral("many/f%1.dat").arg(n)), QByteArray::number(n)));
    }
    publish(entries);
    // A full check, so all 400 files are verified; they match, and the run ends with 7 without a
    // transfer.
    EXPECT_EQ(run(true), 7);
    const qsizetype named = window_.status.captions.filter(QStringLiteral("Checking f")).size();
    EXPECT_GE(named, 1);
    EXPECT_LT(named, 400);
    // The captions before it are the list download, a blank and "Checking files", which puts the
    // first entry at index 3.
    EXPECT_EQ(window_.status.captions.at(3), QStringLiteral("Checking f0.dat")) << "the first entry is named";
    EXPECT_EQ(window_.totalBar.positions.at(window_.totalBar.positions.size() - 2), 0);
}

TEST_F(UpdateRun, TransferShowsSizeSpeedAndTaskbarProgress) {
    // The default locale applies to the whole process. Fixing it to the C locale gives the size
    // line a point as its decimal sign, as the expected texts have; the last line of the test sets
    // the system's locale again.
    QLocale::setDefault(QLocale::c());
    const QByteArray content = sampleBytes(300000, 3);
    publish({{QStringLiteral("big.dat"), content}});
    EXPECT_EQ(run(), 6);
    const qint64 archive = bzip2(content).size();
    // Megabytes are decimal and have one digit after the point: 300000 bytes are 0.3 MB. The size
    // is that of the archive, not of the unpacked file.
    const QString total = QStringLiteral("of %1 MB").arg(double(archive) * 1e-6, 0, 'f', 1);
    // The manifest's download shows its size, step 7 blanks it, then the transfer starts at zero.
    ASSERT_GE(window_.size.captions.size(), 3);
    EXPECT_EQ(window_.size.captions.at(1), QString());
    EXPECT_EQ(window_.size.captions.at(2), QStringLiteral("0.0 MB ") + total);
    EXPECT_TRUE(window_.size.captions.contains(
        QStringLiteral("%1 MB %2 (100%)").arg(double(archive) * 1e-6, 0, 'f', 1).arg(total)));
    EXPECT_EQ(window_.size.caption(), QString()) << "the size line is emptied once the downloads are over";
    const auto states = window_.taskbar.states();
    EXPECT_EQ(states, (std::vector<TaskbarProgress::State>{TaskbarProgress::State::Normal,
                                                           TaskbarProgress::State::NoProgress}));
    // The last pair is bytes done and bytes in total, and both must equal the archive's length, so
    // progress ends at exactly the full amount.
    EXPECT_EQ(window_.taskbar.values().back(), std::make_pair(archive, archive));
    QLocale::setDefault(QLocale::system());
}

TEST_F(UpdateRun, NoTaskbarMeansNoTaskbarCall) {
    publish({{QStringLiteral("a.dat"), "a"}});
    // The run still receives a valid address, that of taskbar_, but the pointer stored there is
    // null.
    taskbar_ = nullptr;
    EXPECT_EQ(run(), 6);
    EXPECT_TRUE(window_.taskbar.states().empty());
    EXPECT_TRUE(window_.taskbar.values().empty());
}

TEST_F(UpdateRun, PathLeavingTheFolderFailsWithoutAFetch) {
    publish({{QStringLiteral("ok.dat"), "ok"}});
    QString xml = QString::fromUtf8(readFile(serverDir_.filePath(QStringLiteral("files.xml"))));
    // The entry is added to the finished XML because publish() would write its archive outside the
    // server folder. It follows ok.dat, and ok.dat is still fetched: the bad path fails the run
    // when its turn comes and does not reject the manifest as a whole.
    xml.replace(
        QStringLiteral("</files>"),
        QStringLiteral("<file path=\"..\\evil.dat\" hash=\"%1\" size=\"1\"/>\n</files>").arg(md5Hex("x")));
    ASSERT_TRUE(writeFile(serverDir_.filePath(QStringLiteral("files.xml")), xml.toUtf8()));
    EXPECT_EQ(run(), 3);
    EXPECT_EQ(fetched(), std::set<std::string>{"/ok.dat.bz2"});
    EXPECT_FALSE(QFile::exists(gameDir_.path() + QStringLiteral("/../evil.dat.bz2")));
}

// The window destroys a run by asking it to stop; a run stopped before its transfer must not
// claim success and record the manifest as done.
TEST_F(UpdateRun, StopBeforeTheCheckLeavesTheListAndFails) {
    publish({{QStringLiteral("a.dat"), "a"}});
    // The first blank caption comes between the list download and "Checking files", so the stop
    // request lands exactly there. stamp_ is 0 and the manifest newer, so a run that wrongly went
    // on to success would show in data.dat and stamp_.
    window_.status.onCaption = [this](const QString& caption) {
        if (caption.isEmpty() && current_ != nullptr) {
            current_->requestStop();
        }
    };
    EXPECT_EQ(run(), 3);
    EXPECT_FALSE(window_.status.captions.contains(QStringLiteral("Checking files")));
    EXPECT_TRUE(fetched().empty());
    EXPECT_FALSE(QFile::exists(game(QStringLiteral("data.dat"))));
    EXPECT_EQ(stamp_, 0u);
}

// A manifest that cannot be used ends the run as a failure the player sees, without a box; the
// full check stays open for another try.
TEST_F(UpdateRun, ManifestWithOnlyAHeaderEndsWithTheFailureText) {
    ASSERT_TRUE(writeFile(serverDir_.filePath(QStringLiteral("files.xml")),
                          "<files><header timestamp=\"1\"/></files>"));
    EXPECT_EQ(run(), 3);
    EXPECT_TRUE(window_.box.shown.empty());
    EXPECT_EQ(window_.status.caption(), QStringLiteral("Could not update files"));
    EXPECT_EQ(window_.status.tag(), 3);
    EXPECT_EQ(window_.start.changes, std::vector<bool>{false});
    EXPECT_EQ(window_.fullCheck.changes, (std::vector<bool>{false, true}));
}

// The window destroys a run while it transfers (its full-check button does). The run must stop and
// wait for its worker before it blanks the size and speed lines, which the worker writes too.
enum class SlowPart { Manifest, File };
// GoogleTest finds this by argument-dependent lookup and prints the name in its messages instead
// of the enum's number.
void PrintTo(SlowPart part, std::ostream* out) {
    *out << (part == SlowPart::Manifest ? "Manifest" : "File");
}
// Builds its own run instead of using UpdateRun, whose run() waits for the end; here the thread
// must be destroyed while the server is still sending.
class DestroyedMidTransfer : public ::testing::TestWithParam<SlowPart> {
protected:
    // Runs even when an ASSERT has left the test early, so a handler that is still trickling gets
    // its signal to end.
    void TearDown() override { release(); }

    // A body that trickles in small pieces until the test lets go of the server.
    void trickle(const std::string& path, const std::string& head) {
        server_.server().Get(path, [this, head](const httplib::Request&, httplib::Response& r) {
            r.set_chunked_content_provider(
                "application/octet-stream", [this, head](size_t offset, httplib::DataSink& sink) {
                    // The library calls the provider again and again, passing the bytes sent so
                    // far as offset, so the head goes out on the first call only. Each call adds
                    // 16 blanks and then waits up to 2 ms.
                    if (offset == 0) {
                        sink.write(head.data(), head.size());
                    }
                    sink.write("                ", 16);
                    std::unique_lock lock(lock_);
                    ended_.wait_for(lock, std::chrono::milliseconds(2), [this] { return released_; });
                    // Read while lock_ is still held, as wait_for() takes the lock again before it
                    // returns. False ends the body. Until then about 8000 bytes a second go out at
                    // most, so the announced 100000 bytes would take over twelve seconds.
                    return !released_;
                });
        });
    }
    void release() {
        {
            // Setting the flag under the lock closes the gap between a handler's look at released_
            // and its going to sleep, in which the notification would be missed.
            std::lock_guard lock(lock_);
            released_ = true;
        }
        ended_.notify_all();
    }

    TestServer server_;
    std::mutex lock_;
    std::condition_variable ended_;
    bool released_ = false;  // guarded by lock_
};

TEST_P(DestroyedMidTransfer, StopsTheWorkerThenBlanksSizeAndSpeed) {
    // Left without its closing tag, so the trickled manifest stays incomplete however many blanks
    // follow. The File case adds the tag and serves the list whole.
    const std::string manifest = "<files><header timestamp=\"10\"/><file path=\"slow.dat\" hash=\"" +
                                 md5Hex("x").toStdString() + "\" size=\"100000\"/>";
    if (GetParam() == SlowPart::Manifest) {
        trickle("/files.xml", manifest);
    } else {
        server_.server().Get("/files.xml", [manifest](const httplib::Request&, httplib::Response& r) {
            r.set_content(manifest + "</files>", "text/xml");
        });
        trickle("/slow.dat.bz2", "BZh9");
    }
    server_.start();
    QTemporaryDir gameDir;
    RecordingWindow window;
    TextList texts(TextList::english());
    RunEnvironment environment = recordedEnvironment(window);
    environment.exeDir = gameDir.path() + QLatin1Char('/');
    environment.ignoreSelfElement = true;
    environment.http.workEventInterval = std::chrono::milliseconds(0);  // a hand-over for every piece
    TaskbarProgress* taskbar = nullptr;
    quint64 stamp = 0;

    // Declared after the window, texts, taskbar and stamp it works with. Locals are destroyed in
    // reverse order, so the thread goes first even if the ASSERT below leaves the test early.
    auto run = std::make_unique<TDownloaderThread>(true, recordedSettings(window, texts, server_.baseUrl()),
                                                   &taskbar, &stamp, environment);
    run->start();
    const QString phase = GetParam() == SlowPart::Manifest ? QStringLiteral("Downloading updates list")
                                                           : QStringLiteral("Downloading slow.dat");
    // The closing bracket belongs to the percentage in the size line. Waiting for it makes sure
    // that bytes have arrived and the worker has begun writing this line before the run is
    // destroyed.
    ASSERT_TRUE(spinUntil([&] {
        return window.status.caption() == phase && window.size.caption().endsWith(QLatin1Char(')'));
    })) << window.size.caption().toStdString();
    window.speed.setCaption(QStringLiteral("1 KB/s"));  // as a tick would have left it
    // The server has not been released, so the body is still coming. The destructor has to break
    // off the transfer itself, and both lines must already be blank when it returns.
    run.reset();

    EXPECT_EQ(window.size.caption(), QString());
    EXPECT_EQ(window.speed.caption(), QString());
    EXPECT_TRUE(window.box.shown.empty()) << "a stopped run shows no box";
    EXPECT_EQ(stamp, 0u);
}

INSTANTIATE_TEST_SUITE_P(Parts, DestroyedMidTransfer, ::testing::Values(SlowPart::Manifest, SlowPart::File),
                         [](const auto& row) {
                             return std::string(row.param == SlowPart::Manifest ? "Manifest" : "File");
                         });

}  // namespace
