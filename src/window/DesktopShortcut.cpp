#include "window/DesktopShortcut.h"

#include <QCoreApplication>

#include "Units/Misc.h"
#include "window/LauncherIcon.h"

namespace korvalen {

void MakeDesktopShortcut(const QString& linkName, const QString& workingDirectory,
                         const QString& description) {
    if (linkName.isEmpty()) {
        return;
    }
    // The entry names its icon by the desktop id; the icon goes where desktops find such names.
    installLauncherIcon(launcherDesktopId());
    const QString launcher = QCoreApplication::applicationFilePath();
    // The toolkit names the windows' class after the application.
    const QString windowClass = QCoreApplication::applicationName();
    CreateDesktopIcon(launcher, linkName, workingDirectory, description, launcherDesktopId(), windowClass);
    // Docks show the run's progress for the application of the entry's id, once one is installed.
    CreateApplicationsEntry(launcher, launcherDesktopId(), linkName, workingDirectory, description,
                            launcherDesktopId(), windowClass);
}

}  // namespace korvalen
