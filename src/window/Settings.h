// The launcher's built-in configuration as one record. The four texts arrive as the string table
// stores them, scrambled, and the constructor reveals them, so a Settings always holds plain texts.
//
// Thread contract: a plain value.
#pragma once

#include <QString>

#include "window/SettingsKey.h"

namespace korvalen {

struct Settings {
    Settings(const QString& spare, const QString& baseUrl, const QString& shortcutName,
             const QString& gameExe, bool noShortcut, bool backup, quint64 lastStamp, const SettingsKey& key);

    QString spare;         // kept; nothing reads it
    QString baseUrl;       // the update server's folder, ending with its separator
    QString shortcutName;  // the desktop entry's file name, without extension
    QString gameExe;       // relative to the launcher's folder, possibly with a folder part
    bool noShortcut;
    bool backup;
    quint64 lastStamp;  // the manifest timestamp of the last completed update
};

}  // namespace korvalen
