// korvalen-update killed (SIGKILL) at chosen moments, held there by a stalling route of the fault
// server, and then run again: the rerun removes what the killed run left and brings the folder to
// exactly what the manifest says, with nothing of either run left behind. A download cut by the
// kill, or by a run that is stopped (the launcher closed), is continued by the next run from where
// it stood, unless the file changed on the server meanwhile.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "FaultFixture.h"

namespace korvalen::test {
namespace {

using Reply = FaultServer::Reply;

// korvalen-update over dir against baseUrl (and the further arguments), its output to /dev/null.
// Started with posix_spawn, as QProcess's own way of forking misleads the thread sanitizer.
class UpdateProcess {
public:
    UpdateProcess(const QString& baseUrl, const QString& dir, const std::vector<std::string>& more = {}) {
        const std::string program = std::string(KORVALEN_BIN_DIR) + "/korvalen-update";
        std::vector<std::string> arguments{program, "--base-url", baseUrl.toStdString(), "--dir",
                                           QFile::encodeName(dir).toStdString()};
        arguments.insert(arguments.end(), more.begin(), more.end());
        std::vector<char*> argv;
        for (std::string& argument : arguments) {
            argv.push_back(argument.data());
        }
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        started_ = ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ) == 0;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~UpdateProcess() {
        if (pid_ > 0 && !reaped_) {
            kill();
        }
    }
    UpdateProcess(const UpdateProcess&) = delete;
    UpdateProcess& operator=(const UpdateProcess&) = delete;

    bool started() const { return started_; }
    void kill() {
        ::kill(pid_, SIGKILL);
        status_ = waitForIt();
    }
    int waitForIt() {
        int status = 0;
        ::waitpid(pid_, &status, 0);
        reaped_ = true;
        return status;
    }
    int status() const { return status_; }

private:
    pid_t pid_ = 0;
    bool started_ = false;
    bool reaped_ = false;
    int status_ = 0;
};

// The largest archive in the run's work folder, and its size; 0 when there is none.
QString largestArchivePath(const QString& game, qint64* size = nullptr) {
    qint64 largest = 0;
    QString path;
    for (const QFileInfo& info : QDir(game + QStringLiteral(".korvalen-work"))
                                     .entryInfoList({QStringLiteral("*.bz2")}, QDir::Files)) {
        if (info.size() > largest) {
            largest = info.size();
            path = info.filePath();
        }
    }
    if (size != nullptr) {
        *size = largest;
    }
    return path;
}
qint64 largestArchive(const QString& game) {
    qint64 size = 0;
    largestArchivePath(game, &size);
    return size;
}

struct Moment {
    const char* name;
    std::string stalledPath;  // the route held open while the run is killed
    // Whether an archive of b.dat is half written before the kill, proving the moment was reached.
    bool archiveHalfWritten;
};
void PrintTo(const Moment& row, std::ostream* out) {
    *out << row.name;
}

class KilledRun : public FaultRun, public ::testing::WithParamInterface<Moment> {};

TEST_P(KilledRun, RerunEndsExactAndClean) {
    const Moment& row = GetParam();
    const std::vector<Published> files{{QStringLiteral("a.dat"), sampleBytes(30000, 1)},
                                       {QStringLiteral("data\\b.dat"), sampleBytes(400000, 2)},
                                       {QStringLiteral("c.dat"), sampleBytes(20000, 3)}};
    publish(files);
    const QByteArray archive = bzip2(files[1].content);
    const qint64 half = archive.size() / 2;
    server_.route(row.stalledPath, row.stalledPath == "/files.xml"
                                       ? Reply::stall("<files>", 100000)
                                       : Reply::stall(archive.left(archive.size() / 2).toStdString(),
                                                      std::size_t(archive.size())));
    ASSERT_TRUE(writeFile(game(QStringLiteral("a.dat")), "stale"));

    {
        UpdateProcess killed(server_.baseUrl(), game_);
        ASSERT_TRUE(killed.started());
        const auto paths = [this] { return server_.paths(); };
        ASSERT_TRUE(spinUntil([&] {
            const auto seen = paths();
            return std::find(seen.begin(), seen.end(), row.stalledPath) != seen.end() &&
                   (!row.archiveHalfWritten || largestArchive(game_) >= half);
        }));
        killed.kill();
        ASSERT_TRUE(WIFSIGNALED(killed.status()) && WTERMSIG(killed.status()) == SIGKILL);
    }
    if (row.archiveHalfWritten) {
        ASSERT_GE(largestArchive(game_), half) << "the kill left nothing to clear";
    }

    publish(files);  // the stalled route answers in full from now on
    UpdateProcess rerun(server_.baseUrl(), game_);
    ASSERT_TRUE(rerun.started());
    const int status = rerun.waitForIt();
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(
        tree(game_),
        (QStringList{QStringLiteral("a.dat = ") + QString::fromLatin1(files[0].content.left(40)),
                     QStringLiteral("c.dat = ") + QString::fromLatin1(files[2].content.left(40)),
                     QStringLiteral("data.dat = ") + QString::fromLatin1(stampBytes(0x10)),
                     QStringLiteral("data/"),
                     QStringLiteral("data/b.dat = ") + QString::fromLatin1(files[1].content.left(40))}));
    EXPECT_TRUE(readFile(game(QStringLiteral("data/b.dat"))) == files[1].content);
    server_.releaseStalls();
}

INSTANTIATE_TEST_SUITE_P(Moments, KilledRun,
                         ::testing::Values(Moment{"WhileTheManifestArrives", "/files.xml", false},
                                           // b.dat's archive half written, a.dat unpacked or on its way.
                                           Moment{"WhileAnArchiveArrives", "/data/b.dat.bz2", true}),
                         [](const auto& row) { return std::string(row.param.name); });

// What the second run is up against after the first was cut half-way through big.dat's archive.
struct Cut {
    const char* name;
    bool killed;  // the first run killed; else stopped as the launcher stops it when it closes
    // NoLongerNeeded: the file is in place (the player copied it), so the rerun fetches nothing.
    // KeptBytesSpoiled: the kept bytes differ from the server's while its validator holds, as a
    // mix of two versions would.
    enum Change { Nothing, NewContent, OtherArchiveOfTheSameFile, NoLongerNeeded, KeptBytesSpoiled } change;
    bool signedManifest = false;  // with the archive's own SHA-256 checked as the bytes arrive
};
void PrintTo(const Cut& row, std::ostream* out) {
    *out << row.name;
}
class CutDownload : public FaultRun, public ::testing::WithParamInterface<Cut> {};

TEST_P(CutDownload, NextRunContinuesItUnlessTheFileChanged) {
    const Cut& row = GetParam();
    std::vector<std::string> key;
    if (row.signedManifest) {
        signManifests();
        key = {"--manifest-key", environment_.manifestKey.toHex().toStdString()};
    }
    server_.offerRanges(true);
    const QByteArray content = sampleBytes(3 << 20, 7);
    const QByteArray archive = bzip2(content);
    publish({{QStringLiteral("big.dat"), content}});
    // About two seconds for the whole archive; the cut comes once a third of it is on disk.
    server_.route("/big.dat.bz2", Reply::trickle(archive.toStdString(), int(archive.size() / 2)));
    const qint64 third = archive.size() / 3;
    if (row.killed) {
        UpdateProcess killed(server_.baseUrl(), game_, key);
        ASSERT_TRUE(killed.started());
        ASSERT_TRUE(spinUntil([&] { return largestArchive(game_) >= third; }));
        killed.kill();
    } else {
        DownloadSettings s = recordedSettings(window_, texts_, server_.baseUrl());
        auto first = std::make_unique<TDownloaderThread>(true, s, &taskbar_, &stamp_, environment_);
        first->start();
        ASSERT_TRUE(spinUntil([&] { return largestArchive(game_) >= third; }));
        first.reset();  // the window destroys its run when it closes
    }
    const qint64 kept = largestArchive(game_);
    ASSERT_GE(kept, third);
    ASSERT_LT(kept, archive.size()) << "cut before the end";

    QByteArray expected = content;
    QByteArray served = archive;
    if (row.change == Cut::NewContent) {
        expected = sampleBytes(3 << 20, 8);
        served = bzip2(expected);
        publish({{QStringLiteral("big.dat"), expected}});
    } else if (row.change == Cut::OtherArchiveOfTheSameFile) {
        // Another archive of the same bytes, which the manifest names as before.
        served = bzip2(content, 1);
        ASSERT_NE(served.left(kept), archive.left(kept));
        publish({{QStringLiteral("big.dat"), content, false, archive.size()}});
    } else if (row.change == Cut::NoLongerNeeded) {
        ASSERT_TRUE(writeFile(game(QStringLiteral("big.dat")), content));
        ASSERT_TRUE(writeFile(game(QStringLiteral("data.dat")), stampBytes(0x10)));
        // A later publication: the rerun verifies the file, finds it current and fetches nothing.
        publish({{QStringLiteral("big.dat"), content}}, QStringLiteral("11"));
    } else if (row.change == Cut::KeptBytesSpoiled) {
        QFile spoiled(largestArchivePath(game_));
        ASSERT_TRUE(spoiled.open(QIODevice::ReadWrite) && spoiled.seek(100));
        ASSERT_EQ(spoiled.write("spoiled"), 7);
    }
    server_.route("/big.dat.bz2", Reply::ok(served.toStdString()));
    // The cut answer ends at the server once it finds nobody listening.
    ASSERT_TRUE(spinUntil([&] { return server_.openRequests() == 0; }));
    const std::size_t before = server_.bodyBytes("/big.dat.bz2");
    const std::size_t requestsBefore = server_.requests().size();

    UpdateProcess rerun(server_.baseUrl(), game_, key);
    ASSERT_TRUE(rerun.started());
    const int status = rerun.waitForIt();
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(readFile(game(QStringLiteral("big.dat"))) == expected);
    expectNothingLeft();

    const std::size_t fetched = server_.bodyBytes("/big.dat.bz2") - before;
    const auto seen = server_.requests();
    if (row.change == Cut::NoLongerNeeded) {
        EXPECT_EQ(seen.size(), requestsBefore + 1);  // files.xml alone; the kept archive went
        EXPECT_EQ(fetched, 0u);
        return;
    }
    const std::size_t list = row.signedManifest ? 2 : 1;  // files.xml and its signature
    if (row.change == Cut::KeptBytesSpoiled) {
        // The rest, found not to make the archive named, and then the archive whole.
        ASSERT_EQ(seen.size(), requestsBefore + list + 2);
        EXPECT_EQ(seen[seen.size() - 2].headers.at("range"), "bytes=" + std::to_string(kept - 1) + "-");
        EXPECT_EQ(seen.back().headers.count("range"), 0u);
        EXPECT_EQ(fetched, std::size_t(archive.size() - kept + 1 + archive.size()));
        return;
    }
    ASSERT_EQ(seen.size(), requestsBefore + list + 1);
    const auto& request = seen.back();
    switch (row.change) {
        case Cut::Nothing:
            // The rest, and the byte before it that proves the validator still holds.
            EXPECT_EQ(request.headers.at("range"), "bytes=" + std::to_string(kept - 1) + "-");
            EXPECT_EQ(fetched, std::size_t(archive.size() - kept + 1));
            break;
        case Cut::NewContent:
            EXPECT_EQ(request.headers.count("range"), 0u)
                << "a kept archive of another file is not continued";
            EXPECT_EQ(fetched, std::size_t(served.size()));
            break;
        case Cut::OtherArchiveOfTheSameFile:
            EXPECT_EQ(request.headers.count("if-range"), 1u);
            EXPECT_EQ(fetched, std::size_t(served.size())) << "the new archive whole, nothing of the old one";
            break;
        case Cut::NoLongerNeeded:
        case Cut::KeptBytesSpoiled:
            break;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cuts, CutDownload,
    ::testing::Values(Cut{"Killed", true, Cut::Nothing}, Cut{"Stopped", false, Cut::Nothing},
                      Cut{"KilledThenTheFileChanged", true, Cut::NewContent},
                      Cut{"KilledThenTheArchiveChanged", true, Cut::OtherArchiveOfTheSameFile},
                      Cut{"KilledThenNoLongerNeeded", true, Cut::NoLongerNeeded},
                      // The archive's own digest covers the kept bytes, and catches a mix before
                      // any decoder: the archive comes again whole, in the same run.
                      Cut{"SignedKilled", true, Cut::Nothing, true},
                      Cut{"SignedKilledWithTheKeptBytesSpoiled", true, Cut::KeptBytesSpoiled, true}),
    [](const auto& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace korvalen::test
