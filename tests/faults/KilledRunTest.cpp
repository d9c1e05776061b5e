// korvalen-update killed (SIGKILL) at chosen moments, held there by a stalling route of the fault
// server, and then run again: the rerun removes what the killed run left and brings the folder to
// exactly what the manifest says, with nothing of either run left behind.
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

// korvalen-update over dir against baseUrl, its output to /dev/null. Started with posix_spawn, as
// QProcess's own way of forking misleads the thread sanitizer.
class UpdateProcess {
public:
    UpdateProcess(const QString& baseUrl, const QString& dir) {
        const std::string program = std::string(KORVALEN_BIN_DIR) + "/korvalen-update";
        std::vector<std::string> arguments{program, "--base-url", baseUrl.toStdString(), "--dir",
                                           QFile::encodeName(dir).toStdString()};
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

struct Moment {
    const char* name;
    std::string stalledPath;  // the route held open while the run is killed
    // What must be on disk (below the game folder) before the kill, proving the moment was reached.
    QString leftBeforeTheKill;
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
                   (row.leftBeforeTheKill.isEmpty() || QFileInfo(game(row.leftBeforeTheKill)).size() > 0);
        }));
        killed.kill();
        ASSERT_TRUE(WIFSIGNALED(killed.status()) && WTERMSIG(killed.status()) == SIGKILL);
    }
    if (!row.leftBeforeTheKill.isEmpty()) {
        ASSERT_TRUE(QFileInfo::exists(game(row.leftBeforeTheKill))) << "the kill left nothing to clear";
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
                         ::testing::Values(Moment{"WhileTheManifestArrives", "/files.xml", {}},
                                           // b.dat's archive half written, a.dat unpacked or on its way.
                                           Moment{"WhileAnArchiveArrives", "/data/b.dat.bz2",
                                                  QStringLiteral(".korvalen-work/1.bz2")}),
                         [](const auto& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace korvalen::test
