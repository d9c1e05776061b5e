/*
 * Broadcasts an application's progress as a D-Bus signal. create() checks the desktop id and the
 * bus and yields an object whose path and URI are fixed from then on; each update() builds one
 * self-contained message from them and sends it. A missing bus or a failed send is only logged at
 * debug level, so progress display never stops the caller's work.
 */
#include "platform/dbus/LauncherEntryProgress.h"

#include <QDBusMessage>
#include <QLoggingCategory>
#include <QVariantMap>

#include <stdexcept>

namespace korvalen {

namespace {

Q_LOGGING_CATEGORY(lcLauncherEntry, "korvalen.platform.launcherentry")

const QString kInterface = QStringLiteral("com.canonical.Unity.LauncherEntry");

// Compares against ASCII ranges because an object path element allows no other letters or digits;
// an accented letter is refused. An empty id would leave the path with an empty last element,
// which is invalid too.
bool isDesktopId(const QString& id) {
    if (id.isEmpty()) {
        return false;
    }
    for (const QChar c : id) {
        const char16_t u = c.unicode();
        const bool ok =
            (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '_';
        if (!ok) {
            return false;
        }
    }
    return true;
}

}  // namespace

std::unique_ptr<LauncherEntryProgress> LauncherEntryProgress::create(const QString& desktopId) {
    return create(desktopId, QDBusConnection::sessionBus());
}

// The id is checked before the bus, so a malformed one throws even where no session bus runs.
std::unique_ptr<LauncherEntryProgress> LauncherEntryProgress::create(const QString& desktopId,
                                                                     const QDBusConnection& bus) {
    // The id becomes the last element of an object path, which allows nothing else.
    if (!isDesktopId(desktopId)) {
        throw std::invalid_argument("a desktop id for the launcher entry holds only letters, digits and _: " +
                                    desktopId.toStdString());
    }
    if (!bus.isConnected()) {
        qCDebug(lcLauncherEntry) << "no session bus:" << bus.lastError().message();
        return nullptr;
    }
    // The constructor is private, so std::make_unique could not reach it.
    return std::unique_ptr<LauncherEntryProgress>(new LauncherEntryProgress(desktopId, bus));
}

// For the id my_app the path ends in launcherentry/my_app and the URI in my_app.desktop.
LauncherEntryProgress::LauncherEntryProgress(const QString& desktopId, const QDBusConnection& bus)
    : bus_(bus),
      objectPath_(QStringLiteral("/com/canonical/unity/launcherentry/") + desktopId),
      appUri_(QStringLiteral("application://") + desktopId + QStringLiteral(".desktop")) {}

// The value goes out as given, without clamping, so the caller keeps it within 0 to 1. A signal
// has no reply: a successful send says nothing about whether a dock listened.
void LauncherEntryProgress::update(double progress, bool visible) const {
    QDBusMessage signal = QDBusMessage::createSignal(objectPath_, kInterface, QStringLiteral("Update"));
    const QVariantMap properties{{QStringLiteral("progress"), progress},
                                 {QStringLiteral("progress-visible"), visible}};
    signal << appUri_ << properties;
    if (!bus_.send(signal)) {
        qCDebug(lcLauncherEntry) << "progress not sent:" << bus_.lastError().message();
    }
}

}  // namespace korvalen
