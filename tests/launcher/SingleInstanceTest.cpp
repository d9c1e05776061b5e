// One launcher per game folder, with the runtime folder in a temporary place: a second start
// reaches the first, a socket left by a crash does not block, other folders are independent.
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "RunLoop.h"
#include "window/SingleInstance.h"

namespace korvalen {
namespace {

class SingleInstanceTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(runtime_.isValid() && games_.isValid());
        saved_ = qgetenv("XDG_RUNTIME_DIR");
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime_.path()));
        ASSERT_EQ(QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation), runtime_.path());
        ASSERT_TRUE(QDir(games_.path()).mkpath(QStringLiteral("one")));
        ASSERT_TRUE(QDir(games_.path()).mkpath(QStringLiteral("two")));
    }
    void TearDown() override {
        if (saved_.isNull()) {
            qunsetenv("XDG_RUNTIME_DIR");
        } else {
            qputenv("XDG_RUNTIME_DIR", saved_);
        }
    }
    QString game(const char* name) const { return games_.filePath(QString::fromLatin1(name)); }

    QTemporaryDir runtime_;
    QTemporaryDir games_;
    QByteArray saved_;
};

TEST_F(SingleInstanceTest, ASecondStartInTheSameFolderBringsTheFirstToTheFront) {
    SingleInstance first(game("one"));
    int activations = 0;
    QObject::connect(&first, &SingleInstance::activateRequested, &first, [&] { ++activations; });
    ASSERT_FALSE(first.alreadyRunning());
    EXPECT_TRUE(first.socketPath().startsWith(runtime_.path() + QLatin1Char('/')));

    // The same folder, also when reached through a link and a trailing separator.
    ASSERT_TRUE(QFile::link(game("one"), game("link")));
    for (const QString& folder : {game("one"), game("link") + QLatin1Char('/')}) {
        SingleInstance second(folder);
        EXPECT_EQ(second.socketPath(), first.socketPath());
        EXPECT_TRUE(second.alreadyRunning());
    }
    EXPECT_TRUE(test::spinUntil([&] { return activations == 2; }, std::chrono::seconds(10)));

    // Another folder runs its own launcher.
    SingleInstance other(game("two"));
    EXPECT_NE(other.socketPath(), first.socketPath());
    EXPECT_FALSE(other.alreadyRunning());
    // Nothing was put into the game folders.
    EXPECT_TRUE(QDir(game("one")).isEmpty(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot));
    EXPECT_TRUE(QDir(game("two")).isEmpty(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot));
}

TEST_F(SingleInstanceTest, ASocketLeftByACrashDoesNotBlockTheNextStart) {
    const QString path = SingleInstance(game("one")).socketPath();
    // What a killed launcher leaves: a socket file that nobody listens on any more.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const QByteArray name = QFile::encodeName(path);
    ASSERT_LT(static_cast<std::size_t>(name.size()), sizeof address.sun_path);
    std::memcpy(address.sun_path, name.constData(), static_cast<std::size_t>(name.size()));
    ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
    ASSERT_TRUE(QFileInfo::exists(path));

    SingleInstance next(game("one"));
    EXPECT_FALSE(next.alreadyRunning());
    SingleInstance after(game("one"));
    EXPECT_TRUE(after.alreadyRunning());
}

TEST_F(SingleInstanceTest, AFinishedLauncherLeavesTheFolderFree) {
    {
        SingleInstance first(game("one"));
        ASSERT_FALSE(first.alreadyRunning());
    }
    SingleInstance next(game("one"));
    EXPECT_FALSE(next.alreadyRunning());
}

}  // namespace
}  // namespace korvalen
