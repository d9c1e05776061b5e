// The launcher's own desktop entry.
//
// Thread contract: GUI thread (it reads the application's path).
#pragma once

#include <QString>

namespace korvalen {

// The launcher's desktop id: the application's desktop file name, the id its progress is shown
// for on the desktop's launcher entry, and the name its icon is installed under in the user's icon
// folder. Letters, digits and "_" only, as the launcher entry's object path demands.
inline QString launcherDesktopId() {
    return QStringLiteral("korvalen_launcher");
}

// CreateDesktopIcon for the running launcher: its full path as the target, the launcher's icon;
// and the same entry as the applications entry of the launcher's desktop id, by which docks show
// its progress.
void MakeDesktopShortcut(const QString& linkName, const QString& workingDirectory,
                         const QString& description);

}  // namespace korvalen
