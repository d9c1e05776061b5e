/*
 * Fills one process-wide state with the texts and flags of a string table and the timestamp a
 * reader function returns. The overload without arguments supplies the built-in table, the
 * executable's folder and the reader, then calls the other. Both turn exceptions into false.
 */
#include "window/LoadSettings.h"

#include <QCoreApplication>

#include <exception>

#include "update/DataFile.h"
#include "window/Settings.h"
#include "window/StringIds.h"
#include "window/WindowLog.h"

namespace korvalen {

ProcessSettings& processSettings() {
    // Built on the first call and kept at one address, which update runs rely on when they hold a
    // pointer to lastStamp.
    static ProcessSettings settings;
    return settings;
}

bool LoadSettings() {
    try {
        const QString exeDir = QCoreApplication::applicationDirPath() + QLatin1Char('/');
        return LoadSettings(StringTable::builtIn(), exeDir, [&exeDir](const QString& path) {
            return readDataFile(GameFolder(exeDir), path);
        });
    } catch (const std::exception& e) {
        qCWarning(lcWindow) << "no settings:" << e.what();
        return false;
    } catch (...) {
        return false;
    }
}

bool LoadSettings(const StringTable& table, const QString& exeDir, const DataFileReader& readData) {
    try {
        const QString gameExe = table.text(stringId::gameExe);
        // Only the exact text "0" turns a flag off; "1", "00" or an empty text turns it on.
        const bool backup = table.text(stringId::backup) != QLatin1String("0");
        const bool noShortcut = table.text(stringId::noShortcut) != QLatin1String("0");
        const QString shortcutName = table.text(stringId::shortcutName);
        const QString baseUrl = table.text(stringId::baseUrl);
        const QString spare = table.text(stringId::spare);
        // Built completely before the state is touched, so an exception up to here leaves the
        // state unchanged.
        const Settings settings(spare, baseUrl, shortcutName, gameExe, noShortcut, backup, 0,
                                table.settingsKey());

        ProcessSettings& state = processSettings();
        state.spare = settings.spare;
        state.baseUrl = settings.baseUrl;
        state.shortcutName = settings.shortcutName;
        state.gameExe = settings.gameExe;
        state.noShortcut = settings.noShortcut;
        state.backup = settings.backup;
        state.lastStamp = settings.lastStamp;

        // Comes last: if the reader throws, the result is false though the other fields are
        // already set.
        state.lastStamp = readData(dataFilePath(exeDir, state.gameExe));
        return true;
    } catch (const std::exception& e) {
        qCWarning(lcWindow) << "settings not loaded:" << e.what();
        return false;
    } catch (...) {
        return false;
    }
}

}  // namespace korvalen
