/*
 * Turns a program path, its texts and its icon into a freedesktop desktop entry and stores it as a
 * file. The two public entry points differ only in the standard folder and in where the file name
 * and the shown name come from; both hand over to one private writer. The writer escapes each
 * value, joins the lines and replaces the file in one step. The command passes through two layers,
 * first command quoting and then the string escaping that the other values get. No state is kept
 * between calls, and failures end in the log.
 */
#include "Units/Misc.h"

#include <QDir>
#include <QLoggingCategory>
#include <QSaveFile>
#include <QStandardPaths>

#include <exception>

namespace korvalen {

namespace {

Q_LOGGING_CATEGORY(lcUnits, "korvalen.units")

}  // namespace

// Reads the input and appends to a separate string, so a backslash added by one replacement is
// never escaped again.
QString desktopStringValue(const QString& text) {
    QString out;
    out.reserve(text.size());
    for (const QChar c : text) {
        switch (c.unicode()) {
            case '\\':
                out += QLatin1String("\\\\");
                break;
            case '\n':
                out += QLatin1String("\\n");
                break;
            case '\t':
                out += QLatin1String("\\t");
                break;
            case '\r':
                out += QLatin1String("\\r");
                break;
            default:
                out += c;
        }
    }
    // Leading blanks would be taken for the blanks around "=".
    if (out.startsWith(QLatin1Char(' '))) {
        // Only the first blank needs replacing, since the value then starts with a backslash: two
        // leading blanks become \s and one plain blank.
        out.replace(0, 1, QLatin1String("\\s"));
    }
    return out;
}

// For example, /opt/a$b is first quoted as "/opt/a\$b" and then stored as "/opt/a\\$b".
QString desktopExecValue(const QString& program) {
    // The program is quoted whole, with ", `, $ and \ escaped inside the quotes; a literal % is
    // %% everywhere in Exec. The result is then a string value, whose own escaping doubles every
    // backslash again (a backslash in the path becomes four).
    QString quoted = QStringLiteral("\"");
    for (const QChar c : program) {
        switch (c.unicode()) {
            case '"':
            case '`':
            case '$':
            case '\\':
                quoted += QLatin1Char('\\');
                quoted += c;
                break;
            // Exec reads a single % as the start of a field code, and a backslash would not
            // prevent that.
            case '%':
                quoted += QLatin1String("%%");
                break;
            default:
                quoted += c;
        }
    }
    quoted += QLatin1Char('"');
    // A reader undoes the string escaping before the quoting, so the two are applied here in the
    // opposite order.
    return desktopStringValue(quoted);
}

namespace {

// One entry, replacing a file of that name whole; the folder is created when missing. A write
// that fails is only logged.
void writeEntry(const QString& folder, const QString& fileName, const QString& target, const QString& name,
                const QString& workingDirectory, const QString& description, const QString& icon,
                const QString& windowClass) {
    try {
        // An empty folder has to stop here, because the path built below would otherwise begin at
        // the file system root.
        if (folder.isEmpty() || !QDir().mkpath(folder)) {
            qCWarning(lcUnits) << "no folder for" << fileName;
            return;
        }
        QString entry = QStringLiteral("[Desktop Entry]\nType=Application\n");
        entry += QStringLiteral("Name=") + desktopStringValue(name) + QLatin1Char('\n');
        entry += QStringLiteral("Comment=") + desktopStringValue(description) + QLatin1Char('\n');
        entry += QStringLiteral("Exec=") + desktopExecValue(target) + QLatin1Char('\n');
        entry += QStringLiteral("Path=") + desktopStringValue(workingDirectory) + QLatin1Char('\n');
        // Icon and StartupWMClass are left out when they have no value, while Comment and Path are
        // written even when empty.
        if (!icon.isEmpty()) {
            entry += QStringLiteral("Icon=") + desktopStringValue(icon) + QLatin1Char('\n');
        }
        if (!windowClass.isEmpty()) {
            entry += QStringLiteral("StartupWMClass=") + desktopStringValue(windowClass) + QLatin1Char('\n');
        }
        const QByteArray bytes = entry.toUtf8();

        // QSaveFile collects the data in a temporary file and renames it on commit, so a failure
        // at an earlier step leaves an existing entry untouched.
        QSaveFile file(folder + QLatin1Char('/') + fileName);
        // Desktops start only entries that are marked executable.
        const auto mode = QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner |
                          QFileDevice::ReadGroup | QFileDevice::ExeGroup | QFileDevice::ReadOther |
                          QFileDevice::ExeOther;
        // The order matters: the mode is set before the commit, so the entry appears under its
        // final name already executable. A short write counts as a failure and skips the commit.
        if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() ||
            !file.setPermissions(mode) || !file.commit()) {
            qCWarning(lcUnits) << "cannot write" << file.fileName() << ":" << file.errorString();
        }
    } catch (const std::exception& e) {
        qCWarning(lcUnits) << "no entry" << fileName << ":" << e.what();
    }
}

}  // namespace

void CreateDesktopIcon(const QString& target, const QString& linkName, const QString& workingDirectory,
                       const QString& description, const QString& icon, const QString& windowClass) {
    if (linkName.isEmpty()) {
        return;
    }
    // linkName serves as both the file name and the shown name.
    writeEntry(QStandardPaths::writableLocation(QStandardPaths::DesktopLocation),
               linkName + QStringLiteral(".desktop"), target, linkName, workingDirectory, description, icon,
               windowClass);
}

void CreateApplicationsEntry(const QString& target, const QString& desktopId, const QString& name,
                             const QString& workingDirectory, const QString& description, const QString& icon,
                             const QString& windowClass) {
    if (desktopId.isEmpty()) {
        return;
    }
    // desktopId only forms the file name; the text shown to the user is name, so the two can
    // differ.
    writeEntry(QStandardPaths::writableLocation(QStandardPaths::ApplicationsLocation),
               desktopId + QStringLiteral(".desktop"), target, name, workingDirectory, description, icon,
               windowClass);
}

}  // namespace korvalen
