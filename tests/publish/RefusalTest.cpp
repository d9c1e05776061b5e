// What a launcher could not use is refused by the program itself: a clear message on stderr, a
// non-zero exit, and nothing written to OUT.
#include "PublishFixture.h"

#include <QStandardPaths>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

namespace korvalen::test {
namespace {

struct Refusal {
    const char* name;
    std::function<void(const QString& source, const QString& outside)> make;
    QStringList arguments;  // beyond --source and --out
    int exitCode;
    const char* message;
};

void PrintTo(const Refusal& row, std::ostream* os) {
    *os << row.name;
}

void touch(const QString& path) {
    writeFile(path, "x");
}

void rawName(const QString& dir, const QByteArray& name) {
    const int fd = ::open((QFile::encodeName(dir) + '/' + name).constData(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    ::close(fd);
}

const std::vector<Refusal>& refusals() {
    static const std::vector<Refusal> rows{
        {"Backslash",
         [](const QString& s, const QString&) { touch(s + QStringLiteral("/data/a\\b.txt")); },
         {},
         1,
         "holds a backslash"},
        {"ControlCharacter",
         [](const QString& s, const QString&) { touch(s + QStringLiteral("/a\u0001b")); },
         {},
         1,
         "holds a control character"},
        {"NewlineInFolder",
         [](const QString& s, const QString&) { touch(s + QStringLiteral("/bad\nfolder/x")); },
         {},
         1,
         "holds a control character"},
        {"NotUtf8",
         [](const QString& s, const QString&) { rawName(s, "caf\xe9.txt"); },
         {},
         1,
         "is not valid UTF-8"},
        {"DriveLikeName",
         [](const QString& s, const QString&) { touch(s + QStringLiteral("/C:setup.exe")); },
         {},
         1,
         "for a place outside its folder"},
        {"SymlinkOutside",
         [](const QString& s, const QString& outside) {
             touch(outside + QStringLiteral("/secret"));
             QDir().mkpath(s + QStringLiteral("/data"));
             QFile::link(outside + QStringLiteral("/secret"), s + QStringLiteral("/data/secret"));
         },
         {},
         1,
         "the symlink points outside the source"},
        {"SymlinkEscapingByDots",
         [](const QString& s, const QString& outside) {
             touch(outside + QStringLiteral("/secret"));
             QDir().mkpath(s + QStringLiteral("/data"));
             QFile::link(QStringLiteral("../../outside/secret"), s + QStringLiteral("/data/secret"));
         },
         {},
         1,
         "the symlink points outside the source"},
        {"DanglingSymlink",
         [](const QString& s, const QString&) {
             QFile::link(QStringLiteral("nowhere"), s + QStringLiteral("/gone"));
         },
         {},
         1,
         "the symlink leads nowhere"},
        {"SymlinkLoop",
         [](const QString& s, const QString&) {
             QDir().mkpath(s + QStringLiteral("/sub"));
             QFile::link(QStringLiteral(".."), s + QStringLiteral("/sub/up"));
         },
         {},
         1,
         "leads back into a folder above it"},
        {"UnreadableFile",
         [](const QString& s, const QString&) {
             touch(s + QStringLiteral("/locked.dat"));
             QFile::setPermissions(s + QStringLiteral("/locked.dat"), {});
         },
         {},
         1,
         "locked.dat: cannot read the file"},
        {"UnreadableFolder",
         [](const QString& s, const QString&) {
             touch(s + QStringLiteral("/locked/a"));
             QFile::setPermissions(s + QStringLiteral("/locked"), {});
         },
         {},
         1,
         "locked: cannot read the folder"},
        {"Fifo",
         [](const QString& s, const QString&) {
             ::mkfifo(QFile::encodeName(s + QStringLiteral("/pipe")), 0644);
         },
         {},
         1,
         "pipe: not a regular file"},
        {"InTheLaunchersWorkFolder",
         [](const QString& s, const QString&) { touch(s + QStringLiteral("/.korvalen-work/x")); },
         {},
         1,
         ".korvalen-work: the launcher keeps its own temporary files"},
        {"InTheLaunchersWorkFolderInOtherCase",
         [](const QString& s, const QString&) { touch(s + QStringLiteral("/.Korvalen-Work")); },
         {},
         1,
         "the launcher keeps its own temporary files"},
        {"DataFileBesideTheGameExecutable",
         [](const QString& s, const QString&) {
             touch(s + QStringLiteral("/bin/game"));
             touch(s + QStringLiteral("/bin/data.dat"));
         },
         {QStringLiteral("--game-exe"), QStringLiteral("bin\\game")},
         1,
         "bin/data.dat: the launcher keeps its own data.dat beside the game executable"},
        {"GameExecutableOutside",
         [](const QString&, const QString&) {},
         {QStringLiteral("--game-exe"), QStringLiteral("../game")},
         1,
         "--game-exe ../game: give the game's path"},
        {"OutInsideSource",
         [](const QString&, const QString&) {},
         {QStringLiteral("--out"), QStringLiteral("@/out")},
         1,
         "must not lie inside one another"},
        {"EmptySource",
         [](const QString& s, const QString&) { QFile::remove(s + QStringLiteral("/ok.txt")); },
         {},
         1,
         "holds no file"},
        {"SelfMissing",
         [](const QString&, const QString&) {},
         {QStringLiteral("--self"), QStringLiteral("/nonexistent")},
         1,
         "--self must name a file"},
        {"BadGlob",
         [](const QString&, const QString&) {},
         {QStringLiteral("--critical"), QStringLiteral("[abc")},
         1,
         "unclosed \"[\""},
        {"TimestampWithPrefix",
         [](const QString&, const QString&) {},
         {QStringLiteral("--timestamp"), QStringLiteral("0x10")},
         2,
         "1 to 16 hexadecimal digits"},
        {"TimestampTooLong",
         [](const QString&, const QString&) {},
         {QStringLiteral("--timestamp"), QStringLiteral("11112222333344445")},
         2,
         "1 to 16 hexadecimal digits"},
        {"TimestampZero",
         [](const QString&, const QString&) {},
         {QStringLiteral("--timestamp"), QStringLiteral("0")},
         1,
         "must lie between 1 and"},
        {"NoJobs",
         [](const QString&, const QString&) {},
         {QStringLiteral("--jobs"), QStringLiteral("0")},
         2,
         "at least 1"},
    };
    return rows;
}

class PublishRefusal : public ::testing::TestWithParam<Refusal> {};

TEST_P(PublishRefusal, SaysWhyExitsNonZeroAndWritesNothing) {
    const Refusal& row = GetParam();
    QTemporaryDir temp;
    ASSERT_TRUE(temp.isValid());
    const QString source = temp.filePath(QStringLiteral("client"));
    const QString outside = temp.filePath(QStringLiteral("outside"));
    QString out = temp.filePath(QStringLiteral("out"));
    QDir().mkpath(outside);
    writeFile(source + QStringLiteral("/ok.txt"), "a file that is fine");
    row.make(source, outside);

    QStringList extra = row.arguments;
    for (QString& a : extra) {
        if (a.startsWith(u'@')) {
            a = source + a.mid(1);
            out = a;
        }
    }
    QStringList arguments{QStringLiteral("--source"), source, QStringLiteral("--out"), out};
    arguments += extra;  // a later --out wins
    QString program = binary("korvalen-publish");
    if (::geteuid() == 0) {
        // Root reads every file whatever its permissions; without that override it meets the
        // refusals a publishing operator would meet.
        const QString setpriv = QStandardPaths::findExecutable(QStringLiteral("setpriv"));
        if (setpriv.isEmpty()) {
            GTEST_SKIP() << "running as root without setpriv to drop the permission override";
        }
        arguments.prepend(program);
        arguments =
            QStringList{QStringLiteral("--bounding-set"), QStringLiteral("-dac_override,-dac_read_search")} +
            arguments;
        program = setpriv;
    }
    const ToolRun run = runProgram(program, arguments);
    EXPECT_EQ(run.exitCode, row.exitCode) << run.err.toStdString();
    EXPECT_TRUE(run.err.contains(QString::fromUtf8(row.message))) << run.err.toStdString();
    EXPECT_TRUE(run.out.isEmpty()) << run.out.toStdString();
    EXPECT_FALSE(QFileInfo::exists(out + QStringLiteral("/current/files.xml")));
    EXPECT_FALSE(QFileInfo::exists(out + QStringLiteral("/current/ok.txt.bz2")));

    // Let QTemporaryDir clean up what the row locked.
    QFile::setPermissions(source + QStringLiteral("/locked"),
                          QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

INSTANTIATE_TEST_SUITE_P(Cases, PublishRefusal, ::testing::ValuesIn(refusals()),
                         [](const ::testing::TestParamInfo<Refusal>& row) {
                             return std::string(row.param.name);
                         });

TEST(PublishRefusalReport, NamesEveryFaultAtOnce) {
    QTemporaryDir temp;
    ASSERT_TRUE(temp.isValid());
    const QString source = temp.filePath(QStringLiteral("client"));
    touch(source + QStringLiteral("/a\\b"));
    touch(source + QStringLiteral("/deep/c\td"));
    const ToolRun run = runProgram(
        binary("korvalen-publish"),
        {QStringLiteral("--source"), source, QStringLiteral("--out"), temp.filePath(QStringLiteral("out"))});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_TRUE(run.err.contains(QStringLiteral("a\\b: the name holds a backslash")))
        << run.err.toStdString();
    EXPECT_TRUE(run.err.contains(QStringLiteral("holds a control character"))) << run.err.toStdString();
}

// Where the game executable lies is known only from --game-exe: without it every data.dat is
// published with a warning; with it, one in another folder is an ordinary file.
TEST(PublishRefusalReport, DataFilesAreWarnedAboutUnlessTheGameExecutableIsNamed) {
    QTemporaryDir temp;
    ASSERT_TRUE(temp.isValid());
    const QString source = temp.filePath(QStringLiteral("client"));
    touch(source + QStringLiteral("/data.dat"));
    touch(source + QStringLiteral("/maps/data.dat"));
    touch(source + QStringLiteral("/bin/game"));
    const QStringList arguments{QStringLiteral("--source"), source, QStringLiteral("--out"),
                                temp.filePath(QStringLiteral("out"))};

    const ToolRun warned = runProgram(binary("korvalen-publish"), arguments);
    EXPECT_EQ(warned.exitCode, 0) << warned.err.toStdString();
    EXPECT_EQ(warned.err.count(QStringLiteral("korvalen-publish: warning: ")), 2) << warned.err.toStdString();
    EXPECT_TRUE(warned.err.contains(QStringLiteral("warning: maps/data.dat: published")))
        << warned.err.toStdString();

    const ToolRun named =
        runProgram(binary("korvalen-publish"),
                   arguments + QStringList{QStringLiteral("--game-exe"), QStringLiteral("bin/game")});
    EXPECT_EQ(named.exitCode, 0) << named.err.toStdString();
    EXPECT_FALSE(named.err.contains(QStringLiteral("warning"))) << named.err.toStdString();
}

}  // namespace
}  // namespace korvalen::test
