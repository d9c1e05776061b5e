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
    CreateDesktopIcon(QCoreApplication::applicationFilePath(), linkName, workingDirectory, description,
                      launcherDesktopId());
}

}  // namespace korvalen
