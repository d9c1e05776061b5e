// Progress on the desktop's launcher entry (dock, task manager) of one application, as the
// common Linux docks understand it: com.canonical.Unity.LauncherEntry "Update" signals on the
// session bus for the application's desktop id.
//
// Thread contract: update() may be called from any thread, also concurrently; it keeps no state
// and QDBusConnection is thread-safe.
#pragma once

#include <QDBusConnection>
#include <QString>

#include <memory>

namespace korvalen {

class LauncherEntryProgress {
public:
    // Null when the session bus does not answer: then there is nobody to show progress to.
    // Throws std::invalid_argument unless desktopId is made of letters, digits and "_" only.
    static std::unique_ptr<LauncherEntryProgress> create(const QString& desktopId);
    // The same on a given bus.
    static std::unique_ptr<LauncherEntryProgress> create(const QString& desktopId,
                                                         const QDBusConnection& bus);

    // progress from 0 to 1; visible false hides the entry's progress.
    void update(double progress, bool visible) const;

    const QString& objectPath() const { return objectPath_; }
    const QString& appUri() const { return appUri_; }

private:
    LauncherEntryProgress(const QString& desktopId, const QDBusConnection& bus);

    QDBusConnection bus_;
    QString objectPath_;
    QString appUri_;
};

}  // namespace korvalen
