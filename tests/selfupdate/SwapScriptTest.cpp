// The swap script on its own and run for real: shell quoting that lets no byte of a name run a
// command, launcher and build names that differ or carry the shell's special characters, and a
// script written without the swap.
#include <QProcess>

#include "SelfFixture.h"
#include "update/SwapScript.h"

namespace korvalen::test {
namespace {

TEST(SelfSwapScript, QuotedWordsReachTheShellLiterally) {
    const std::vector<QByteArray> words{
        "",         "plain",     "it's",        "''",          "a\"b", "$HOME",   "$(touch INJECTED)",
        "`id`",     "a;b&c|d",   "line\nbreak", "back\\slash", "-n",   "*",       "tab\there",
        "\xff\xfe", "'\n'$'\\'", "trailing'",   "~root",       "!x",   "${IFS}x", "a b  c"};
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString command = dir.filePath(QStringLiteral("command.sh"));
    for (const QByteArray& word : words) {
        SCOPED_TRACE(word.toStdString());
        // Through a script file, as the swap script reaches the shell: bytes, not arguments.
        ASSERT_TRUE(writeFile(command, "printf %s " + shellQuoted(word) + "\n"));
        QProcess shell;
        shell.start(QStringLiteral("/bin/sh"), {command});
        ASSERT_TRUE(shell.waitForFinished());
        EXPECT_EQ(shell.exitCode(), 0);
        EXPECT_EQ(shell.readAllStandardOutput(), word);
        EXPECT_EQ(shell.readAllStandardError(), QByteArray());
    }
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files), strings({"command.sh"}));
}

// Launcher file and self path that differ: the old file goes, the new build runs under the path.
// Names with quotes, "$", ";", a newline or backquotes are names and nothing more.
struct Names {
    const char* name;
    QString launcher;
    QString path;
};
void PrintTo(const Names& names, std::ostream* out) {
    *out << names.name;
}

class SelfSwapRun : public SelfUpdateFixture, public ::testing::WithParamInterface<Names> {};

TEST_P(SelfSwapRun, OldBuildGoesNewOneRunsUnderThePath) {
    const Names& c = GetParam();
    placeLauncher(c.launcher);
    const QByteArray build = markerBuild();
    serveManifest(manifestXml(Entry{c.path, md5Hex(build), build.size()}));
    serveArchive(c.path, {200, bzip2(build).toStdString()});
    startLauncher();

    run();
    ASSERT_EQ(quitRequests_.load(), 1);
    ASSERT_TRUE(QFileInfo::exists(file(c.path + QStringLiteral(".new"))));
    endLauncher();

    ASSERT_TRUE(spinUntil([&] { return QFileInfo::exists(file(QStringLiteral("started"))); }));
    ASSERT_TRUE(spinUntil([&] { return !QFileInfo::exists(file(QStringLiteral("update.sh"))); }));
    QStringList expected{QStringLiteral("data.dat"), c.path, QStringLiteral("started")};
    expected.sort();
    EXPECT_EQ(folder(), expected);
    EXPECT_EQ(readFile(file(c.path)), build);
    EXPECT_EQ(modeOf(file(c.path)), mode_t{0750});
}

INSTANTIATE_TEST_SUITE_P(
    Names, SelfSwapRun,
    ::testing::Values(Names{"Differing", QStringLiteral("korvalen-0.9"), QStringLiteral("Korvalen Launcher")},
                      Names{"NonAscii", QStringLiteral("korvalen"),
                            QString::fromUtf16(u"\u0645\u0634\u063a\u0644")},
                      Names{"ShellCharacters", QStringLiteral("old 'one' $(touch INJECTED); touch INJECTED"),
                            QStringLiteral("new (it) & touch INJECTED |touch INJECTED > x < y *")}),
    [](const ::testing::TestParamInfo<Names>& row) { return std::string(row.param.name); });

// A script written when path + ".new" was not there leaves every file as it is and starts path.
TEST(SelfSwapScript, WithoutTheNewBuildOnlyStartsThePath) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString exeDir = QFileInfo(dir.path()).canonicalFilePath() + QLatin1Char('/');
    ASSERT_TRUE(writeFile(exeDir + QStringLiteral("korvalen"), markerBuild(), 0700));
    ASSERT_TRUE(writeFile(exeDir + QStringLiteral("korvalen.new"), "not to be used"));
    ASSERT_TRUE(writeFile(exeDir + QStringLiteral("korvalen-old"), "the old build"));
    StandInProcess launcher;
    launcher.start();
    launcher.end();

    SwapScript script;
    script.launcherPid = launcher.pid();
    script.exeName = QStringLiteral("korvalen-old");
    script.path = QStringLiteral("korvalen");
    script.swap = false;
    ASSERT_TRUE(writeSwapScript(GameFolder(exeDir), script));
    ASSERT_TRUE(startSwapScript(exeDir));

    ASSERT_TRUE(spinUntil([&] { return QFileInfo::exists(exeDir + QStringLiteral("started")); }));
    ASSERT_TRUE(spinUntil([&] { return !QFileInfo::exists(exeDir + QStringLiteral("update.sh")); }));
    EXPECT_EQ(readFile(exeDir + QStringLiteral("korvalen.new")), QByteArray("not to be used"));
    EXPECT_EQ(readFile(exeDir + QStringLiteral("korvalen-old")), QByteArray("the old build"));
    EXPECT_EQ(readFile(exeDir + QStringLiteral("korvalen")), markerBuild());
}

// Should a folder take the build's name after the run looked (the launcher takes a while to quit),
// the move fails rather than putting the build inside it, and the old launcher is kept.
TEST(SelfSwapScript, NeverMovesTheBuildIntoAFolder) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString exeDir = QFileInfo(dir.path()).canonicalFilePath() + QLatin1Char('/');
    ASSERT_TRUE(writeFile(exeDir + QStringLiteral("korvalen-old"), "the old build"));
    ASSERT_TRUE(writeFile(exeDir + QStringLiteral("korvalen.new"), markerBuild(), 0700));
    ASSERT_TRUE(writeFile(exeDir + QStringLiteral("korvalen/inside"), "a folder's file"));
    StandInProcess launcher;
    launcher.start();
    launcher.end();

    SwapScript script;
    script.launcherPid = launcher.pid();
    script.exeName = QStringLiteral("korvalen-old");
    script.path = QStringLiteral("korvalen");
    ASSERT_TRUE(writeSwapScript(GameFolder(exeDir), script));
    ASSERT_TRUE(startSwapScript(exeDir));

    ASSERT_TRUE(spinUntil([&] { return !QFileInfo::exists(exeDir + QStringLiteral("update.sh")); }));
    EXPECT_EQ(readFile(exeDir + QStringLiteral("korvalen-old")), QByteArray("the old build"));
    EXPECT_EQ(QDir(exeDir + QStringLiteral("korvalen")).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
              strings({"inside"}));
    EXPECT_EQ(readFile(exeDir + QStringLiteral("korvalen.new")), markerBuild());
}

}  // namespace
}  // namespace korvalen::test
