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
        out.replace(0, 1, QLatin1String("\\s"));
    }
    return out;
}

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
            case '%':
                quoted += QLatin1String("%%");
                break;
            default:
                quoted += c;
        }
    }
    quoted += QLatin1Char('"');
    return desktopStringValue(quoted);
}

void CreateDesktopIcon(const QString& target, const QString& linkName, const QString& workingDirectory,
                       const QString& description, const QString& icon) {
    if (linkName.isEmpty()) {
        return;
    }
    try {
        const QString desktop = QStandardPaths::writableLocation(QStandardPaths::DesktopLocation);
        if (desktop.isEmpty() || !QDir().mkpath(desktop)) {
            qCWarning(lcUnits) << "no desktop folder for" << linkName;
            return;
        }
        QString entry = QStringLiteral("[Desktop Entry]\nType=Application\n");
        entry += QStringLiteral("Name=") + desktopStringValue(linkName) + QLatin1Char('\n');
        entry += QStringLiteral("Comment=") + desktopStringValue(description) + QLatin1Char('\n');
        entry += QStringLiteral("Exec=") + desktopExecValue(target) + QLatin1Char('\n');
        entry += QStringLiteral("Path=") + desktopStringValue(workingDirectory) + QLatin1Char('\n');
        if (!icon.isEmpty()) {
            entry += QStringLiteral("Icon=") + desktopStringValue(icon) + QLatin1Char('\n');
        }
        const QByteArray bytes = entry.toUtf8();

        QSaveFile file(desktop + QLatin1Char('/') + linkName + QStringLiteral(".desktop"));
        // Desktops start only entries that are marked executable.
        const auto mode = QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner |
                          QFileDevice::ReadGroup | QFileDevice::ExeGroup | QFileDevice::ReadOther |
                          QFileDevice::ExeOther;
        if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() ||
            !file.setPermissions(mode) || !file.commit()) {
            qCWarning(lcUnits) << "cannot write" << file.fileName() << ":" << file.errorString();
        }
    } catch (const std::exception& e) {
        qCWarning(lcUnits) << "no desktop entry:" << e.what();
    }
}

}  // namespace korvalen
