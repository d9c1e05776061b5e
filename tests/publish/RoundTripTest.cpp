// What the publisher writes, served over HTTP and updated into an empty game folder by the
// launcher's terminal front end, gives back the source byte for byte.
#include "PublishFixture.h"
#include "TestServer.h"
#include "update/Manifest.h"

#include <QtEndian>

#include <sys/stat.h>
#include <unistd.h>

namespace korvalen::test {
namespace {

TEST(PublishRoundTrip, AnEmptyFolderUpdatedFromThePublicationEqualsTheSource) {
    const QString update = binary("korvalen-update");
    if (!QFileInfo(update).isExecutable()) {
        GTEST_SKIP() << "korvalen-update is not built yet (" << update.toStdString() << ")";
    }
    QTemporaryDir temp;
    ASSERT_TRUE(temp.isValid());
    const QString source = temp.filePath(QStringLiteral("client"));
    const QString out = temp.filePath(QStringLiteral("out"));
    const QString game = temp.filePath(QStringLiteral("game"));
    writeFile(source + QStringLiteral("/game.bin"), randomBytes(4 * 1000 * 1000 + 3, 7));
    writeFile(source + QStringLiteral("/data/maps/level 1.map"), QByteArray(300000, 'm'));
    writeFile(source + QStringLiteral("/data/maps/deeper/still/x.txt"), "nested");
    writeFile(source + QStringLiteral("/data/empty.dat"), {});
    writeFile(source + QStringLiteral("/config/options.ini"), "volume=3\n");
    writeFile(source + QStringLiteral("/bin/run.exe"), "the game");
    QDir().mkpath(game);

    const ToolRun published =
        runProgram(binary("korvalen-publish"), {QStringLiteral("--source"), source, QStringLiteral("--out"),
                                                out, QStringLiteral("--critical"), QStringLiteral("bin/*"),
                                                QStringLiteral("--once"), QStringLiteral("config/*")});
    ASSERT_EQ(published.exitCode, 0) << published.err.toStdString();
    EXPECT_TRUE(published.out.contains(QStringLiteral("6 files"))) << published.out.toStdString();
    const quint64 stamp =
        ManifestDocument::parse(readFile(out + QStringLiteral("/current/files.xml"))).timestamp();

    TestServer server;
    server.serveDirectory(out + QStringLiteral("/current"));
    server.start();
    const QStringList arguments{QStringLiteral("--base-url"), server.baseUrl(), QStringLiteral("--dir"),
                                game};
    const ToolRun first = runProgram(update, arguments);
    ASSERT_EQ(first.exitCode, 0) << first.out.toStdString() << first.err.toStdString();

    std::map<QString, QByteArray> updated = tree(game);
    const QByteArray state = updated[QStringLiteral("data.dat")];
    updated.erase(QStringLiteral("data.dat"));
    EXPECT_TRUE(updated == tree(source)) << "the game folder differs from the source";
    ASSERT_EQ(state.size(), 8);
    EXPECT_EQ(qFromLittleEndian<quint64>(state.constData()), stamp);

    const ToolRun second = runProgram(update, arguments);
    EXPECT_EQ(second.exitCode, 0) << second.err.toStdString();
    EXPECT_TRUE((second.out + second.err).contains(QStringLiteral("All files are up to date")))
        << second.out.toStdString() << second.err.toStdString();
}

// What lies at data.dat is no file korvalen-update can read (nobody writes to the FIFO): it ends
// with its error, as for an unreadable one, before it asks the server for anything.
TEST(PublishRoundTrip, ADataFileThatIsNoFileEndsTheTerminalUpdateAtOnce) {
    const QString update = binary("korvalen-update");
    if (!QFileInfo(update).isExecutable()) {
        GTEST_SKIP() << "korvalen-update is not built yet (" << update.toStdString() << ")";
    }
    TestServer server;
    server.start();
    for (const char* what : {"fifo", "link-out", "dir"}) {
        SCOPED_TRACE(what);
        QTemporaryDir temp;
        const QString game = temp.filePath(QStringLiteral("game"));
        const QString outside = temp.filePath(QStringLiteral("outside"));
        writeFile(outside, QByteArray(8, '\x01'));
        QDir().mkpath(game + QStringLiteral("/bin"));
        const QByteArray dataDat = QFile::encodeName(game + QStringLiteral("/bin/data.dat"));
        if (qstrcmp(what, "fifo") == 0) {
            ASSERT_EQ(::mkfifo(dataDat.constData(), 0644), 0);
        } else if (qstrcmp(what, "link-out") == 0) {
            ASSERT_EQ(::symlink(QFile::encodeName(outside).constData(), dataDat.constData()), 0);
        } else {
            ASSERT_TRUE(QDir().mkpath(QFile::decodeName(dataDat)));
        }

        const ToolRun run =
            runProgram(update,
                       {QStringLiteral("--base-url"), server.baseUrl(), QStringLiteral("--dir"), game,
                        QStringLiteral("--game-exe"), QStringLiteral("bin/game")},
                       30000);

        EXPECT_EQ(run.exitCode, 1);
        EXPECT_TRUE(run.err.contains(QStringLiteral("cannot read ")) &&
                    run.err.contains(QStringLiteral("data.dat")))
            << run.err.toStdString();
        EXPECT_TRUE(server.requests().empty());
    }
}

}  // namespace
}  // namespace korvalen::test
