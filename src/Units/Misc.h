// The desktop entry: a small general routine that knows nothing of the launcher.
//
// Thread contract: reentrant; touches only the file it writes.
#pragma once

#include <QString>

namespace korvalen {

// Writes <desktop folder>/<linkName>.desktop, replacing one of that name, that starts target with
// workingDirectory as its folder, shows linkName, description as its comment and icon (an icon
// name or file), and names windowClass (the class of the program's windows, when not empty) so
// that desktops know its windows as its own. The desktop folder is created when missing. An empty
// linkName writes nothing. A write that fails is only logged: nothing escapes.
void CreateDesktopIcon(const QString& target, const QString& linkName, const QString& workingDirectory,
                       const QString& description, const QString& icon, const QString& windowClass);

// The same entry, shown as name, in the user's applications folder ($XDG_DATA_HOME/applications)
// as <desktopId>.desktop: the name by which docks and task managers know an application, and
// match the progress it reports on its launcher entry. An empty desktopId writes nothing.
void CreateApplicationsEntry(const QString& target, const QString& desktopId, const QString& name,
                             const QString& workingDirectory, const QString& description, const QString& icon,
                             const QString& windowClass);

// The Exec value that starts program with no arguments, quoted as desktop entries quote.
QString desktopExecValue(const QString& program);
// A string value escaped as desktop entries escape.
QString desktopStringValue(const QString& text);

}  // namespace korvalen
