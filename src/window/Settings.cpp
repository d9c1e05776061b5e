/*
 * Reveals the four texts while initialising, so passing texts that are already plain would
 * scramble them.
 */
#include "window/Settings.h"

namespace korvalen {

// Within each initialiser the inner name is the parameter, which hides the member.
Settings::Settings(const QString& spare, const QString& baseUrl, const QString& shortcutName,
                   const QString& gameExe, bool noShortcut, bool backup, quint64 lastStamp,
                   const SettingsKey& key)
    : spare(scrambleSettingText(spare, key)),
      baseUrl(scrambleSettingText(baseUrl, key)),
      shortcutName(scrambleSettingText(shortcutName, key)),
      gameExe(scrambleSettingText(gameExe, key)),
      noShortcut(noShortcut),
      backup(backup),
      lastStamp(lastStamp) {}

}  // namespace korvalen
