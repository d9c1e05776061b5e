// A game folder on a small disk: an update that fits it is placed (the margin the run keeps free is
// never more than a tenth of the disk); one whose archives cannot fit fails before they are
// fetched, with the system's words for a full disk in the box; when the disk fills anyway, or would
// fall below the margin, or cannot be written at all, the file fails with what the system said
// (no box: a full disk is no failed download), the old file stays, and nothing of the run is left
// taking up the space. A small tmpfs stands for the disk where this
// process may mount one; otherwise korvalen-update runs under a file size limit, which the system
// reports as its own error; either is skipped, with the reason, when it cannot be had.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "FaultFixture.h"

namespace korvalen::test {
namespace {

const QByteArray kOld = "the old content of a.dat";

// A tmpfs of the given size mounted over a folder for the life of the object.
class SmallDisk {
public:
    SmallDisk(const QString& at, const std::string& options) : at_(QFile::encodeName(at)) {
        QDir().mkpath(at);
        mounted_ = ::mount("korvalen-test", at_.constData(), "tmpfs", 0, options.c_str()) == 0;
        why_ = mounted_ ? std::string()
                        : std::string("cannot mount a small tmpfs here: ") + std::strerror(errno);
    }
    ~SmallDisk() {
        if (mounted_) {
            ::umount2(at_.constData(), MNT_DETACH);
        }
    }
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;

    bool mounted() const { return mounted_; }
    const std::string& why() const { return why_; }
    bool makeReadOnly() {
        return ::mount("korvalen-test", at_.constData(), "tmpfs", MS_REMOUNT | MS_RDONLY, nullptr) == 0;
    }
    qint64 free() const {
        struct statvfs disk {};
        return ::statvfs(at_.constData(), &disk) == 0 ? qint64(disk.f_bavail) * qint64(disk.f_frsize) : -1;
    }

private:
    QByteArray at_;
    bool mounted_ = false;
    std::string why_;
};

class FullDisk : public FaultRun {
protected:
    void SetUp() override {
        FaultRun::SetUp();
        // The margin would keep a disk this small from ever filling.
        environment_.diskMargin = DiskMargin{0, 0};
    }
};

struct Filling {
    const char* name;
    QByteArray content;  // a.dat's new content
    qint64 size;         // what the manifest says of its archive's size; -1: the truth
};
void PrintTo(const Filling& row, std::ostream* out) {
    *out << row.name;
}
class DiskFills : public FullDisk, public ::testing::WithParamInterface<Filling> {};

TEST_P(DiskFills, FileFailsWithTheSystemsWordsAndTheSpaceComesBack) {
    const SmallDisk disk(game_, "size=2m");
    if (!disk.mounted()) {
        GTEST_SKIP() << disk.why();
    }
    ASSERT_TRUE(writeFile(game(QStringLiteral("a.dat")), kOld));
    const qint64 freeBefore = disk.free();
    publish({{QStringLiteral("a.dat"), GetParam().content, false, GetParam().size}});
    const CapturedLog log;

    expectEndedAsFailure(run());

    EXPECT_TRUE(window_.box.shown.empty());
    EXPECT_NE(log.text().find("No space left on device"), std::string::npos) << log.text();
    EXPECT_EQ(readFile(game(QStringLiteral("a.dat"))), kOld);
    expectNothingLeft();
    EXPECT_EQ(disk.free(), freeBefore);
}

INSTANTIATE_TEST_SUITE_P(Fillings, DiskFills,
                         ::testing::Values(
                             // A few hundred bytes of archive that unpack to twice the disk.
                             Filling{"WhileUnpacking", QByteArray(4 << 20, '\0'), -1},
                             // An archive larger than the disk, which the manifest says is small.
                             Filling{"WhileDownloading", sampleBytes(6 << 20, 1), 1000}),
                         [](const auto& row) { return std::string(row.param.name); });

TEST_F(FullDisk, UnpackingStopsWhileTheMarginIsStillFree) {
    const SmallDisk disk(game_, "size=8m");
    if (!disk.mounted()) {
        GTEST_SKIP() << disk.why();
    }
    ASSERT_TRUE(writeFile(game(QStringLiteral("a.dat")), kOld));
    const qint64 freeBefore = disk.free();
    environment_.diskMargin = DiskMargin{4 << 20, 100};
    publish({{QStringLiteral("a.dat"), QByteArray(6 << 20, '\0')}});
    const CapturedLog log;

    expectEndedAsFailure(run());

    EXPECT_TRUE(window_.box.shown.empty());
    // In the system's words, and why: the disk itself never filled.
    const std::string said = log.text();
    const std::string margin = "No space left on device (the disk would keep less than 4.0 MiB free";
    EXPECT_NE(said.find(margin), std::string::npos) << said;
    for (auto at = said.find("No space left on device"); at != std::string::npos;
         at = said.find("No space left on device", at + 1)) {
        EXPECT_EQ(said.compare(at, margin.size(), margin), 0) << "the disk filled: " << said;
    }
    EXPECT_EQ(readFile(game(QStringLiteral("a.dat"))), kOld);
    expectNothingLeft();
    EXPECT_EQ(disk.free(), freeBefore);
}

// 48 MiB with a 5 MB update: a margin of 64 MiB would keep it from ever taking one; a tenth of the
// disk leaves room.
TEST_F(FaultRun, UpdateThatFitsASmallDiskIsPlaced) {
    const SmallDisk disk(game_, "size=48m");
    if (!disk.mounted()) {
        GTEST_SKIP() << disk.why();
    }
    std::vector<Published> files;
    for (int i = 0; i < 5; ++i) {
        files.push_back({QStringLiteral("data\\p%1.pak").arg(i), sampleBytes(1000000, quint32(i))});
    }
    publish(files);

    EXPECT_EQ(run(), 6);
    for (const Published& file : files) {
        EXPECT_TRUE(readFile(game(QString(file.path).replace(QLatin1Char('\\'), QLatin1Char('/')))) ==
                    file.content);
    }
    expectNothingLeft();
}

// The archives' sizes against what the disk has beside the margin, before a byte of them comes.
TEST_F(FaultRun, UpdateThatCannotFitFailsBeforeFetching) {
    const SmallDisk disk(game_, "size=48m");
    if (!disk.mounted()) {
        GTEST_SKIP() << disk.why();
    }
    ASSERT_TRUE(writeFile(game(QStringLiteral("a.dat")), kOld));
    publish({{QStringLiteral("a.dat"), "new a", false, 25000000},
             {QStringLiteral("b.dat"), "new b", false, 25000000}});
    const CapturedLog log;

    expectEndedAsFailure(run());

    EXPECT_EQ(window_.box.shown, (std::vector<std::pair<QString, QString>>{
                                     {QStringLiteral("No space left on device"), QStringLiteral("Error")}}));
    EXPECT_TRUE(fetched().empty());
    EXPECT_NE(log.text().find("the update needs 50.0 MB for its archives"), std::string::npos) << log.text();
    EXPECT_EQ(tree(game_), QStringList{QStringLiteral("a.dat = ") + QString::fromLatin1(kOld)});
}

// Unsigned, an archive's size bounds nothing: a body without end is stopped by the disk's margin.
TEST_F(FaultRun, EndlessBodyOfAnUnsignedManifestStopsAtTheMargin) {
    const SmallDisk disk(game_, "size=16m");
    if (!disk.mounted()) {
        GTEST_SKIP() << disk.why();
    }
    ASSERT_TRUE(writeFile(game(QStringLiteral("a.dat")), kOld));
    const qint64 freeBefore = disk.free();
    publish({{QStringLiteral("a.dat"), "new"}});
    server_.route("/a.dat.bz2", FaultServer::Reply::endless());
    const CapturedLog log;

    expectEndedAsFailure(run());

    EXPECT_TRUE(window_.box.shown.empty());
    EXPECT_NE(log.text().find("No space left on device (the disk would keep less than 1.6 MiB free"),
              std::string::npos)
        << log.text();
    EXPECT_EQ(readFile(game(QStringLiteral("a.dat"))), kOld);
    expectNothingLeft();
    EXPECT_EQ(disk.free(), freeBefore);
}

// A folder that cannot be written at all, even by root: the file fails before a byte is fetched.
TEST_F(FullDisk, ReadOnlyFolderFailsTheFileAndSaysSo) {
    SmallDisk disk(game_, "size=1m");
    if (!disk.mounted()) {
        GTEST_SKIP() << disk.why();
    }
    ASSERT_TRUE(writeFile(game(QStringLiteral("a.dat")), kOld));
    ASSERT_TRUE(disk.makeReadOnly());
    publish({{QStringLiteral("a.dat"), "new"}});
    const CapturedLog log;

    expectEndedAsFailure(run());

    EXPECT_TRUE(fetched().empty());
    EXPECT_NE(log.text().find("Read-only file system"), std::string::npos) << log.text();
    EXPECT_EQ(tree(game_), QStringList{QStringLiteral("a.dat = ") + QString::fromLatin1(kOld)});
}

// Without a disk to fill, a limit on the size of what the process writes: korvalen-update then
// hears "File too large" from the system, which must reach its diagnostic in the same way.
TEST_F(FullDisk, FileSizeLimitIsReportedInTheSystemsWords) {
    const char* prlimit = "/usr/bin/prlimit";
    if (::access(prlimit, X_OK) != 0) {
        GTEST_SKIP() << "no prlimit to run korvalen-update under a file size limit";
    }
    ASSERT_TRUE(writeFile(game(QStringLiteral("a.dat")), kOld));
    publish({{QStringLiteral("a.dat"), QByteArray(4 << 20, '\0')}});
    const QString errors = root_.filePath(QStringLiteral("stderr.txt"));

    const std::string program = std::string(KORVALEN_BIN_DIR) + "/korvalen-update";
    std::vector<std::string> arguments{prlimit,      "--fsize=1048576",
                                       "--",         program,
                                       "--base-url", server_.baseUrl().toStdString(),
                                       "--dir",      QFile::encodeName(game_).toStdString()};
    std::vector<char*> argv;
    for (std::string& argument : arguments) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, QFile::encodeName(errors).constData(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Past the limit the system sends SIGXFSZ, which would end the process; ignored (and so
    // ignored in the child too), the write fails with EFBIG instead.
    struct sigaction ignore {};
    struct sigaction previous {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGXFSZ, &ignore, &previous);
    pid_t pid = 0;
    const int spawned = ::posix_spawn(&pid, prlimit, &actions, nullptr, argv.data(), environ);
    ::sigaction(SIGXFSZ, &previous, nullptr);
    posix_spawn_file_actions_destroy(&actions);
    ASSERT_EQ(spawned, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);

    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) != 1 && readFile(errors).contains("prlimit")) {
        GTEST_SKIP() << "prlimit cannot set the limit here: " << readFile(errors).toStdString();
    }
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_TRUE(readFile(errors).contains("File too large")) << readFile(errors).toStdString();
    EXPECT_EQ(readFile(game(QStringLiteral("a.dat"))), kOld);
    expectNothingLeft();
}

}  // namespace
}  // namespace korvalen::test
