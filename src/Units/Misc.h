// The desktop entry: a small general routine that knows nothing of the launcher.
//
// Thread contract: reentrant; touches only the file it writes.
#pragma once

#include <QString>

namespace korvalen {

// Writes <desktop folder>/<linkName>.desktop, replacing one of that name, that starts target with
// workingDirectory as its folder, shows linkName, description as its comment and icon (an icon
// name or file). The desktop folder is created when missing. An empty linkName writes nothing.
// A write that fails is only logged: nothing escapes.
void CreateDesktopIcon(const QString& target, const QString& linkName, const QString& workingDirectory,
                       const QString& description, const QString& icon);

// The Exec value that starts program with no arguments, quoted as desktop entries quote.
QString desktopExecValue(const QString& program);
// A string value escaped as desktop entries escape.
QString desktopStringValue(const QString& text);

}  // namespace korvalen
