// Start-up's first step: the built-in settings and the stored timestamp into the process-wide
// state that the window hands to every update run, uses for the Start command and for the
// desktop entry.
//
// Thread contract: LoadSettings runs once on the GUI thread before any worker exists. Afterwards
// the texts and flags are only read; lastStamp is read and written by the one running update run
// through its address, and the window never reads it again.
#pragma once

#include <QString>

#include <functional>

#include "window/StringTable.h"

namespace korvalen {

struct ProcessSettings {
    QString spare;
    QString baseUrl;
    QString shortcutName;
    QString gameExe;
    bool noShortcut = false;
    bool backup = false;
    quint64 lastStamp = 0;
};

// The one instance, for the whole process.
ProcessSettings& processSettings();

using DataFileReader = std::function<quint64(const QString& path)>;

// From the built-in table, with data.dat looked for from this executable's folder. True when the
// settings are loaded, whether or not data.dat exists; false when anything on the way failed,
// after which the caller ends the process with exit code 1 without showing anything.
bool LoadSettings();
// The same from a given table and folder (with its trailing "/"), data.dat read by readData.
bool LoadSettings(const StringTable& table, const QString& exeDir, const DataFileReader& readData);

}  // namespace korvalen
