// The launcher's icon where desktops look for application icons: the user's icon theme folder
// ($XDG_DATA_HOME/icons/hicolor/<size>x<size>/apps/<desktop id>.png), so that the desktop entry's
// Icon=<desktop id> finds it.
//
// Thread contract: GUI thread (it reads the application's resources and the user's folders).
#pragma once

#include <QIcon>
#include <QString>

namespace korvalen {

// The sizes the executable carries, ":/icons/<size>.png".
inline constexpr int kLauncherIconSizes[] = {48, 256};

// Writes each size whose file is missing or differs. A failing write is only logged.
void installLauncherIcon(const QString& desktopId);

// Every size the executable carries, for the windows' own icon.
QIcon launcherIcon();

}  // namespace korvalen
