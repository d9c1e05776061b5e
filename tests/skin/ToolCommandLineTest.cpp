// The skin's build tools end as their callers (the build) expect: 2 for a command line they
// cannot use, 0 for --help, 1 when the work itself fails.
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace korvalen {
namespace {

// Each row runs one tool as its own process. d is a folder that exists and none is a path inside
// it that does not, so a row that names none as its input has a usable command line and fails only
// in the work, which gives 1 and not 2.
TEST(SkinTools, ExitStatusByCommandLine) {
    QTemporaryDir dir;
    const QString d = dir.path();
    const QString none = dir.filePath(QStringLiteral("none"));
    const struct {
        const char* tool;
        QStringList args;
        int status;
    } cases[] = {
        {"korvalen-pack", {}, 2},
        {"korvalen-pack", {d}, 2},
        {"korvalen-pack", {QStringLiteral("--out"), none}, 2},
        {"korvalen-pack", {QStringLiteral("--out"), none, d, d}, 2},
        {"korvalen-pack", {QStringLiteral("--out"), none, QStringLiteral("--level"), d}, 2},
        {"korvalen-pack", {QStringLiteral("--help")}, 0},
        {"korvalen-pack", {QStringLiteral("--out"), none, none}, 1},
        {"korvalen-skin", {}, 2},
        {"korvalen-skin", {QStringLiteral("--out"), d, QStringLiteral("--compose"), d, d}, 2},
        {"korvalen-skin", {QStringLiteral("--compose"), d}, 2},
        {"korvalen-skin", {QStringLiteral("--out"), d, d}, 2},
        {"korvalen-skin", {QStringLiteral("--out")}, 2},
        {"korvalen-skin", {QStringLiteral("--help")}, 0},
        {"korvalen-skin", {QStringLiteral("--font"), none, QStringLiteral("--out"), d}, 1},
    };
    for (const auto& c : cases) {
        // The rows share the checks below, so a failure has to carry the tool and its arguments to
        // show which row it came from.
        SCOPED_TRACE(
            QString(QLatin1String(c.tool) + QLatin1Char(' ') + c.args.join(QLatin1Char(' '))).toStdString());
        QProcess tool;
        tool.start(QStringLiteral(KORVALEN_BIN_DIR "/") + QLatin1String(c.tool), c.args);
        // This is false as well when the tool could not be started or runs past the default time
        // limit, and the assertion then ends the test with the remaining rows not run.
        ASSERT_TRUE(tool.waitForFinished());
        // An exit code means something only after a normal exit, so a crash is told apart here.
        EXPECT_EQ(tool.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(tool.exitCode(), c.status) << tool.readAllStandardError().toStdString();
        if (c.status == 0) {
            // The help has to come on standard output, not on standard error.
            EXPECT_TRUE(tool.readAllStandardOutput().contains("--out"));
        }
    }
    // Nothing was written by the refusals.
    EXPECT_FALSE(QFile::exists(none));
}

}  // namespace
}  // namespace korvalen
