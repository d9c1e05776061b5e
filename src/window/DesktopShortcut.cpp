#include "window/DesktopShortcut.h"

#include <QCoreApplication>

#include "Units/Misc.h"

namespace korvalen {

void MakeDesktopShortcut(const QString& linkName, const QString& workingDirectory,
                         const QString& description) {
    CreateDesktopIcon(QCoreApplication::applicationFilePath(), linkName, workingDirectory, description,
                      launcherDesktopId());
}

}  // namespace korvalen
