// Game folders that would lead the run astray: links to outside, names the run uses for itself,
// something in the way of a file, what an earlier run left behind. Nothing outside the folder
// changes, a game file is never taken for a temporary one, and a run that cannot go on ends as a
// failure through its end steps.
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "FaultFixture.h"

namespace korvalen::test {
namespace {

const QByteArray kNew = "the new content";

struct Layout {
    const char* name;
    // Builds the folder, with game and outside ending in "/".
    std::function<void(const QString& game, const QString& outside)> build;
    QString entry;  // the manifest's one entry, whose content is kNew
    bool backup;
    int outcome;
    // The game folder afterwards (data.dat is written on success); "%1" stands for outside.
    QStringList gameAfter;
};
void PrintTo(const Layout& row, std::ostream* out) {
    *out << row.name;
}

class HostileFolder : public FaultRun, public ::testing::WithParamInterface<Layout> {};

TEST_P(HostileFolder, WritesNothingOutside) {
    const Layout& row = GetParam();
    row.build(game_, outside_);
    backup_ = row.backup;
    publish({{row.entry, kNew}});

    const int outcome = run();

    EXPECT_EQ(outcome, row.outcome);
    if (row.outcome == 3) {
        expectEndedAsFailure(outcome);
    }
    QStringList expected;
    for (const QString& line : row.gameAfter) {
        expected.append(QString(line).replace(QStringLiteral("%1"), outside_));
    }
    EXPECT_EQ(tree(game_), expected);
    expectNothingLeft();
}

bool link(const QString& path, const QString& target) {
    return makeLink(path, target);
}

const QString kStamp = QStringLiteral("data.dat = ") + QString::fromLatin1(stampBytes(0x10));

INSTANTIATE_TEST_SUITE_P(
    Layouts, HostileFolder,
    ::testing::Values(
        Layout{"EntryThroughALinkOut",
               [](const QString& game, const QString& outside) {
                   ASSERT_TRUE(link(game + QStringLiteral("link"), outside));
               },
               QStringLiteral("link\\x.dat"),
               false,
               3,
               {QStringLiteral("link -> %1")}},
        Layout{"EntryThroughALinkOutWithBackup",
               [](const QString& game, const QString& outside) {
                   ASSERT_TRUE(link(game + QStringLiteral("link"), outside + QStringLiteral("sub")));
               },
               QStringLiteral("link\\x.dat"),
               true,
               3,
               {QStringLiteral("backup/"), QStringLiteral("link -> %1sub")}},
        Layout{"DeeperThroughALinkOut",
               [](const QString& game, const QString& outside) {
                   ASSERT_TRUE(link(game + QStringLiteral("data/maps"), outside));
               },
               QStringLiteral("data\\maps\\new\\x.dat"),
               false,
               3,
               {QStringLiteral("data/"), QStringLiteral("data/maps -> %1")}},
        // The backup folder is emptied by removing what is there: a link goes, what it points at stays.
        Layout{"BackupFolderIsALinkOut",
               [](const QString& game, const QString& outside) {
                   ASSERT_TRUE(link(game + QStringLiteral("backup"), outside + QStringLiteral("sub")));
               },
               QStringLiteral("x.dat"),
               true,
               6,
               {QStringLiteral("backup/"),
                QStringLiteral("backup/x.dat = ") + QString::fromLatin1(bzip2(kNew).left(40)), kStamp,
                QStringLiteral("x.dat = ") + QString::fromLatin1(kNew)}},
        // A link as the last component is replaced by the file, never written through.
        Layout{"TargetIsALinkToAFileOutside",
               [](const QString& game, const QString& outside) {
                   ASSERT_TRUE(link(game + QStringLiteral("x.dat"), outside + QStringLiteral("victim")));
               },
               QStringLiteral("x.dat"),
               false,
               6,
               {kStamp, QStringLiteral("x.dat = ") + QString::fromLatin1(kNew)}},
        Layout{"DataFileIsALinkOut",
               [](const QString& game, const QString& outside) {
                   ASSERT_TRUE(link(game + QStringLiteral("data.dat"), outside + QStringLiteral("victim")));
               },
               QStringLiteral("x.dat"),
               false,
               6,
               {kStamp, QStringLiteral("x.dat = ") + QString::fromLatin1(kNew)}},
        Layout{"WorkFolderIsALinkOut",
               [](const QString& game, const QString& outside) {
                   ASSERT_TRUE(
                       link(game + QStringLiteral(".korvalen-work"), outside + QStringLiteral("sub")));
               },
               QStringLiteral("x.dat"),
               false,
               6,
               {kStamp, QStringLiteral("x.dat = ") + QString::fromLatin1(kNew)}},
        // A link that stays inside the folder is the folder's own business.
        Layout{"LinkToAFolderInside",
               [](const QString& game, const QString&) {
                   ASSERT_TRUE(QDir().mkpath(game + QStringLiteral("real")));
                   ASSERT_TRUE(link(game + QStringLiteral("alias"), QStringLiteral("real")));
               },
               QStringLiteral("alias\\x.dat"),
               false,
               6,
               {QStringLiteral("alias -> real"), kStamp, QStringLiteral("real/"),
                QStringLiteral("real/x.dat = ") + QString::fromLatin1(kNew)}},
        Layout{"ParentIsAFile",
               [](const QString& game, const QString&) {
                   ASSERT_TRUE(writeFile(game + QStringLiteral("a.dat"), "a file"));
               },
               QStringLiteral("a.dat\\x.dat"),
               false,
               3,
               {QStringLiteral("a.dat = a file")}},
        Layout{"TargetIsAFolder",
               [](const QString& game,
                  const QString&) { ASSERT_TRUE(writeFile(game + QStringLiteral("x.dat/inside"), "kept")); },
               QStringLiteral("x.dat"),
               false,
               3,
               {QStringLiteral("x.dat/"), QStringLiteral("x.dat/inside = kept")}},
        Layout{"NameTooLong",
               [](const QString&, const QString&) {},
               QStringLiteral("sub\\") + QString(300, QLatin1Char('n')),
               false,
               3,
               {QStringLiteral("sub/")}},
        Layout{"EntryInTheWorkFolder",
               [](const QString&, const QString&) {},
               QStringLiteral(".korvalen-work\\x.dat"),
               false,
               3,
               {}},
        Layout{"EntryNamingTheWorkFolderInAnotherCase",
               [](const QString&, const QString&) {},
               QStringLiteral(".Korvalen-Work"),
               false,
               3,
               {}}),
    [](const auto& row) { return std::string(row.param.name); });

// The game's own files may have any name, those of the run's temporary files included: updating
// x.dat leaves the game's x.dat.bz2 and x.dat.part alone.
TEST_F(FaultRun, GameFilesWithTemporaryLookingNamesStayTheGames) {
    const QByteArray archiveOfTheGame = bzip2("the game's own archive");
    publish({{QStringLiteral("x.dat"), kNew},
             {QStringLiteral("x.dat.bz2"), archiveOfTheGame},
             {QStringLiteral("x.dat.part"), "the game's own part"}});
    ASSERT_TRUE(writeFile(game(QStringLiteral("x.dat")), "stale"));
    ASSERT_TRUE(writeFile(game(QStringLiteral("x.dat.bz2")), archiveOfTheGame));
    ASSERT_TRUE(writeFile(game(QStringLiteral("x.dat.part")), "the game's own part"));
    fullCheck_ = true;

    EXPECT_EQ(run(), 6);
    EXPECT_EQ(fetched(), std::vector<std::string>{"/x.dat.bz2"});
    EXPECT_EQ(readFile(game(QStringLiteral("x.dat"))), kNew);
    EXPECT_EQ(readFile(game(QStringLiteral("x.dat.bz2"))), archiveOfTheGame);
    EXPECT_EQ(readFile(game(QStringLiteral("x.dat.part"))), QByteArray("the game's own part"));
    expectNothingLeft();
}

// Two entries of one path each have their own temporary files: the second download never writes
// into the archive that the extractor is still reading for the first.
TEST_F(FaultRun, TwoEntriesOfOnePathShareNoTemporaryFile) {
    const QByteArray content = sampleBytes(3 << 20, 5);
    publish({{QStringLiteral("big.dat"), content}, {QStringLiteral("big.dat"), content}});
    EXPECT_EQ(run(), 6);
    EXPECT_EQ(fetched(), (std::vector<std::string>{"/big.dat.bz2", "/big.dat.bz2"}));
    EXPECT_TRUE(readFile(game(QStringLiteral("big.dat"))) == content);
    expectNothingLeft();
}

// What a run killed at any moment leaves lies in the work folder, and the next run starts by
// removing it: a placed file's archive, a part file, a build, a whole file before its rename.
TEST_F(FaultRun, WhatAnEarlierRunLeftGoesWhenTheNextStarts) {
    for (const char* left : {"0.bz2", "0.part", "1.bz2", "self.bz2", "self.part", "whole-3", "deeper/x"}) {
        ASSERT_TRUE(writeFile(game(QStringLiteral(".korvalen-work/") + QString::fromLatin1(left)), "left"));
    }
    publish({{QStringLiteral("x.dat"), kNew}});
    ASSERT_TRUE(writeFile(game(QStringLiteral("x.dat")), kNew));
    stamp_ = 0x10;
    ASSERT_TRUE(writeFile(game(QStringLiteral("data.dat")), stampBytes(0x10)));

    EXPECT_EQ(run(), 7);
    EXPECT_EQ(tree(game_), (QStringList{kStamp, QStringLiteral("x.dat = ") + QString::fromLatin1(kNew)}));
    expectNothingLeft();
}

// What an earlier run kept for the next is the game folder's too, and as hostile: a kept archive or
// record that has become a FIFO, a link out of the folder, or a folder, is never opened, followed
// or waited for; the rerun fetches the file whole and everything of it goes.
struct Tampering {
    const char* name;
    const char* extension;  // of the kept file replaced: ".bz2" or ".rec"
    enum Kind { Fifo, LinkOut, Folder } kind;
};
void PrintTo(const Tampering& row, std::ostream* out) {
    *out << row.name;
}
class TamperedKeep : public FaultRun, public ::testing::WithParamInterface<Tampering> {};

TEST_P(TamperedKeep, IsNeverFollowedAndGoes) {
    const Tampering& row = GetParam();
    server_.offerRanges(true);
    const QByteArray content = sampleBytes(1 << 20, 4);
    const QByteArray archive = bzip2(content);
    publish({{QStringLiteral("big.dat"), content}});
    server_.route("/big.dat.bz2", FaultServer::Reply::trickle(archive.toStdString(), int(archive.size())));
    const QString work = game(QStringLiteral(".korvalen-work/"));
    const auto kept = [&] {
        return QDir(work).entryList({QStringLiteral("*") + QLatin1String(row.extension)}, QDir::Files);
    };
    {
        DownloadSettings s = recordedSettings(window_, texts_, server_.baseUrl());
        auto first = std::make_unique<TDownloaderThread>(true, s, &taskbar_, &stamp_, environment_);
        first->start();
        ASSERT_TRUE(spinUntil([&] {
            return !kept().isEmpty() &&
                   QDir(work).entryList({QStringLiteral("*.rec")}, QDir::Files).size() == 1 &&
                   QDir(work).entryInfoList({QStringLiteral("*.bz2")}, QDir::Files).value(0).size() > 1000;
        }));
        first.reset();  // stopped, as when the launcher closes
    }
    const QStringList names = kept();
    ASSERT_EQ(names.size(), 1);
    const QByteArray path = QFile::encodeName(work + names.first());
    // The record outside keeps what it said, so that only the link is wrong.
    ASSERT_EQ(::rename(path.constData(), QFile::encodeName(outside_ + QStringLiteral("moved")).constData()),
              0);
    switch (row.kind) {
        case Tampering::Fifo:
            ASSERT_EQ(::mkfifo(path.constData(), 0600), 0);
            break;
        case Tampering::LinkOut:
            ASSERT_EQ(::symlink(QFile::encodeName(outside_ + QStringLiteral("moved")).constData(),
                                path.constData()),
                      0);
            break;
        case Tampering::Folder:
            ASSERT_TRUE(QDir().mkpath(QFile::decodeName(path) + QStringLiteral("/inside")));
            break;
    }
    const QByteArray moved = readFile(outside_ + QStringLiteral("moved"));
    server_.route("/big.dat.bz2", FaultServer::Reply::ok(archive.toStdString()));
    ASSERT_TRUE(spinUntil([&] { return server_.openRequests() == 0; }));
    window_.box.shown.clear();

    EXPECT_EQ(run(), 6);
    EXPECT_TRUE(readFile(game(QStringLiteral("big.dat"))) == content);
    EXPECT_EQ(server_.requests().back().headers.count("range"), 0u) << "nothing of the tampered keep is used";
    EXPECT_EQ(readFile(outside_ + QStringLiteral("moved")), moved);
    ASSERT_TRUE(QFile::remove(outside_ + QStringLiteral("moved")));
    expectNothingLeft();
}

INSTANTIATE_TEST_SUITE_P(Keeps, TamperedKeep,
                         ::testing::Values(Tampering{"ArchiveIsAFifo", ".bz2", Tampering::Fifo},
                                           Tampering{"RecordIsAFifo", ".rec", Tampering::Fifo},
                                           Tampering{"ArchiveIsALinkOut", ".bz2", Tampering::LinkOut},
                                           Tampering{"RecordIsALinkOut", ".rec", Tampering::LinkOut},
                                           Tampering{"ArchiveIsAFolder", ".bz2", Tampering::Folder}),
                         [](const auto& row) { return std::string(row.param.name); });

// However a run ends, it ends through its end steps, without a box where nothing was downloaded.
struct Broken {
    const char* name;
    QByteArray manifest;
};
void PrintTo(const Broken& row, std::ostream* out) {
    *out << row.name;
}
class BrokenManifest : public FaultRun, public ::testing::WithParamInterface<Broken> {};

TEST_P(BrokenManifest, EndsWithTheFailureText) {
    manifest(GetParam().manifest);
    ASSERT_TRUE(writeFile(game(QStringLiteral("data.dat")), stampBytes(5)));
    stamp_ = 5;
    expectEndedAsFailure(run());
    EXPECT_TRUE(window_.box.shown.empty());
    EXPECT_TRUE(fetched().empty());
    EXPECT_EQ(readFile(game(QStringLiteral("data.dat"))), stampBytes(5));
    EXPECT_EQ(stamp_, 5u);
    expectNothingLeft();
}

INSTANTIATE_TEST_SUITE_P(
    Manifests, BrokenManifest,
    ::testing::Values(Broken{"NotWellFormed", "<files><header timestamp=\"10\"/><file path="},
                      Broken{"OnlyTheHeader", "<files><header timestamp=\"10\"/></files>"},
                      Broken{"MissingSize",
                             "<files><header timestamp=\"10\"/><file path=\"a\" hash=\"H\"/></files>"},
                      // Stored in data.dat, infinity would never be exceeded: updates would stop for good.
                      Broken{"InfiniteTimestamp",
                             "<files><header timestamp=\"7FF0000000000000\"/><file path=\"a\" hash=\"H\" "
                             "size=\"1\"/></files>"},
                      Broken{"NaNTimestamp",
                             "<files><header timestamp=\"7FF8000000000001\"/><file path=\"a\" hash=\"H\" "
                             "size=\"1\"/></files>"}),
    [](const auto& row) { return std::string(row.param.name); });

// A folder that cannot be written: as root the permission bits do not hold, so then it is skipped.
TEST_F(FaultRun, FolderThatCannotBeWrittenFailsTheFile) {
    if (::geteuid() == 0) {
        GTEST_SKIP() << "root writes into a folder without write permission";
    }
    publish({{QStringLiteral("locked\\x.dat"), kNew}});
    ASSERT_TRUE(QDir().mkpath(game(QStringLiteral("locked"))));
    ASSERT_EQ(::chmod(QFile::encodeName(game(QStringLiteral("locked"))).constData(), 0555), 0);
    expectEndedAsFailure(run());
    ::chmod(QFile::encodeName(game(QStringLiteral("locked"))).constData(), 0755);
    EXPECT_EQ(tree(game_), QStringList{QStringLiteral("locked/")});
    expectNothingLeft();
}

}  // namespace
}  // namespace korvalen::test
