// Loads the built-in settings as the launcher's start-up does and prints what it got, one
// "name=value" line each; ends with 1, printing nothing, when they cannot be loaded.
#include <QCoreApplication>
#include <QTextStream>

#include "window/LoadSettings.h"

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (!korvalen::LoadSettings()) {
        return 1;
    }
    const korvalen::ProcessSettings& s = korvalen::processSettings();
    QTextStream out(stdout);
    out.setEncoding(QStringConverter::Utf8);
    out << "spare=" << s.spare << '\n'
        << "baseUrl=" << s.baseUrl << '\n'
        << "shortcutName=" << s.shortcutName << '\n'
        << "gameExe=" << s.gameExe << '\n'
        << "noShortcut=" << int(s.noShortcut) << '\n'
        << "backup=" << int(s.backup) << '\n'
        << "lastStamp=" << s.lastStamp << '\n';
    return 0;
}
