// Launcher-entry progress on a private session bus of the test's own, seen by a second
// connection as the desktop's dock would see it.
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QProcess>
#include <QStandardPaths>

#include <gtest/gtest.h>

#include <sys/prctl.h>

#include <csignal>
#include <thread>
#include <vector>

#include "RunLoop.h"
#include "platform/dbus/LauncherEntryProgress.h"

#if defined(__SANITIZE_THREAD__)
// QtDBus runs every connection on a thread of its own and hands messages to and from it with
// Qt's and libdbus's own locks, which the thread sanitizer cannot see in these uninstrumented
// libraries. Nothing in this test shares state across threads but through them.
extern "C" const char* __tsan_default_suppressions() {
    return "race:libdbus-1.so.3\nrace:libQt6DBus.so.6\nrace:libQt6Core.so.6\nrace:libglib-2.0.so.0\ndeadlock:"
           "libdbus-1.so.3\n";
}
#endif

namespace korvalen {
namespace {

// A dbus-daemon for this test alone.
class PrivateBus {
public:
    // Starts the daemon and takes the bus address from the first line it prints. If it does not
    // start, or prints no line in time, address_ stays empty, which the fixture's SetUp checks.
    PrivateBus() {
        // A test that dies halfway must not leave its bus behind.
        daemon_.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
        // --nofork keeps the daemon as the direct child, so that terminate() and the signal on the
        // parent's death reach it. The address goes to standard output, where QProcess can read
        // it.
        daemon_.start(QStringLiteral("dbus-daemon"), {QStringLiteral("--session"), QStringLiteral("--nofork"),
                                                      QStringLiteral("--print-address=1")});
        if (daemon_.waitForStarted(10000)) {
            // Output may come in pieces, so this waits for a whole line. It gives up when 10
            // seconds pass without new output or the daemon ends.
            while (!daemon_.canReadLine() && daemon_.waitForReadyRead(10000)) {
            }
            address_ = QString::fromUtf8(daemon_.readLine()).trimmed();
        }
    }
    ~PrivateBus() {
        daemon_.terminate();
        // A daemon that ignores the polite request for 5 seconds is killed, and the second wait
        // collects it before the QProcess is destroyed.
        if (!daemon_.waitForFinished(5000)) {
            daemon_.kill();
            daemon_.waitForFinished(5000);
        }
    }
    const QString& address() const { return address_; }

private:
    QProcess daemon_;
    QString address_;
};

// Collects the signals in the order they arrive. QtDBus delivers them to a slot found by name,
// which is why this is a QObject with a moc file included at the end. The slot runs in the test's
// thread while spinUntil turns the event loop.
class Dock : public QObject {
    Q_OBJECT
public:
    std::vector<QDBusMessage> updates;

public slots:
    void onUpdate(const QDBusMessage& message) { updates.push_back(message); }
};

struct Update {
    QString path;
    QString appUri;
    QVariantMap properties;
};

// Checks what every update has in common and unpacks it. With a wrong number of arguments it
// returns an empty Update, so args[1] is not read out of range.
Update decode(const QDBusMessage& message) {
    EXPECT_EQ(message.type(), QDBusMessage::SignalMessage);
    EXPECT_EQ(message.interface(), QStringLiteral("com.canonical.Unity.LauncherEntry"));
    EXPECT_EQ(message.member(), QStringLiteral("Update"));
    EXPECT_EQ(message.signature(), QStringLiteral("sa{sv}"));
    const QList<QVariant> args = message.arguments();
    if (args.size() != 2) {
        ADD_FAILURE() << "arguments: " << args.size();
        return {};
    }
    // The a{sv} part arrives as a QDBusArgument still to be unpacked, hence the cast.
    return {message.path(), args[0].toString(), qdbus_cast<QVariantMap>(args[1])};
}

class LauncherEntry : public ::testing::Test {
protected:
    void SetUp() override {
        // bus_ is built before SetUp runs, so a missing daemon has already left the address empty.
        // Asking for the program first gives the clearer message.
        ASSERT_FALSE(QStandardPaths::findExecutable(QStringLiteral("dbus-daemon")).isEmpty())
            << "scripts/deps installs dbus-daemon";
        ASSERT_FALSE(bus_.address().isEmpty()) << "dbus-daemon gave no address";
        dockBus_ = std::make_unique<QDBusConnection>(
            QDBusConnection::connectToBus(bus_.address(), QStringLiteral("dock")));
        ASSERT_TRUE(dockBus_->isConnected());
        // Empty service and path match any sender and any object. The subscription has to come
        // before the first update, since a bus does not keep signals for later listeners.
        ASSERT_TRUE(dockBus_->connect(QString(), QString(),
                                      QStringLiteral("com.canonical.Unity.LauncherEntry"),
                                      QStringLiteral("Update"), &dock_, SLOT(onUpdate(QDBusMessage))));
    }
    void TearDown() override {
        // The handle goes first, as a connection stays open while copies of it exist. The name
        // must be freed too: connectToBus returns the existing connection for a name in use, and
        // the next test has a bus of its own.
        dockBus_.reset();
        QDBusConnection::disconnectFromBus(QStringLiteral("dock"));
    }

    // Members are destroyed in reverse order, so the daemon outlives the connection and the
    // receiver.
    PrivateBus bus_;
    Dock dock_;
    std::unique_ptr<QDBusConnection> dockBus_;
};

TEST_F(LauncherEntry, UpdatesReachTheDockForTheDesktopId) {
    // Through the session bus, as the launcher finds it.
    qputenv("DBUS_SESSION_BUS_ADDRESS", bus_.address().toUtf8());
    // No connection is passed, so the session bus is used. Its address is read when Qt first
    // connects to it, which is why the variable is set before this call.
    const auto progress = LauncherEntryProgress::create(QStringLiteral("korvalen_launcher"));
    ASSERT_NE(progress, nullptr);
    progress->update(0.25, true);
    progress->update(1.0, false);
    ASSERT_TRUE(test::spinUntil([&] { return dock_.updates.size() == 2; }, std::chrono::seconds(10)));

    const Update first = decode(dock_.updates[0]);
    EXPECT_EQ(first.path, QStringLiteral("/com/canonical/unity/launcherentry/korvalen_launcher"));
    EXPECT_EQ(first.appUri, QStringLiteral("application://korvalen_launcher.desktop"));
    ASSERT_EQ(first.properties.size(), 2);
    EXPECT_EQ(first.properties.value(QStringLiteral("progress")).metaType(), QMetaType::fromType<double>());
    EXPECT_EQ(first.properties.value(QStringLiteral("progress")).toDouble(), 0.25);
    EXPECT_EQ(first.properties.value(QStringLiteral("progress-visible")).metaType(),
              QMetaType::fromType<bool>());
    EXPECT_TRUE(first.properties.value(QStringLiteral("progress-visible")).toBool());
    const Update second = decode(dock_.updates[1]);
    EXPECT_EQ(second.properties.value(QStringLiteral("progress")).toDouble(), 1.0);
    EXPECT_FALSE(second.properties.value(QStringLiteral("progress-visible")).toBool());
}

TEST_F(LauncherEntry, WorkerThreadsMayUpdateConcurrently) {
    const QDBusConnection sender = QDBusConnection::connectToBus(bus_.address(), QStringLiteral("sender"));
    // Passes a connection to this test's own bus, since the session bus Qt remembers may belong to
    // the daemon of an earlier test.
    const auto progress = LauncherEntryProgress::create(QStringLiteral("Korvalen2"), sender);
    ASSERT_NE(progress, nullptr);
    constexpr int perThread = 50;
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t) {
        threads.emplace_back([&progress, t] {
            for (int i = 0; i < perThread; ++i) {
                // Thread 0 sends 0.00 to 0.49 and thread 1 sends 1.00 to 1.49. The values are not
                // checked afterwards, only that all 100 updates arrive.
                progress->update(t + i / 100.0, true);
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    ASSERT_TRUE(
        test::spinUntil([&] { return dock_.updates.size() == 2 * perThread; }, std::chrono::seconds(10)));
    // Either thread may have sent the last update, so only the id, which both share, is compared.
    EXPECT_EQ(decode(dock_.updates.back()).appUri, QStringLiteral("application://Korvalen2.desktop"));
    QDBusConnection::disconnectFromBus(QStringLiteral("sender"));
}

TEST(LauncherEntryWithoutBus, IsNullAndRefusesIdsThatNoObjectPathTakes) {
    // Nothing listens at this address, so the connection object exists but is not connected.
    const QDBusConnection none = QDBusConnection::connectToBus(
        QStringLiteral("unix:path=/nonexistent/korvalen-bus"), QStringLiteral("none"));
    EXPECT_EQ(LauncherEntryProgress::create(QStringLiteral("korvalen_launcher"), none), nullptr);
    // An element of a D-Bus object path takes only ASCII letters, digits and underscores and must
    // not be empty. The connection is down here as well, so the exception shows that a bad id is
    // refused before a missing bus can give null.
    for (const char* id : {"", "korvalen-launcher", "korvalen.launcher", "a/b", "k\xc3\xa4se"}) {
        EXPECT_THROW(LauncherEntryProgress::create(QString::fromUtf8(id), none), std::invalid_argument) << id;
    }
    QDBusConnection::disconnectFromBus(QStringLiteral("none"));
}

}  // namespace
}  // namespace korvalen

#include "LauncherEntryProgressTest.moc"
