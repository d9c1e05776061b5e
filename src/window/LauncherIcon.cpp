/*
 * Copies the icons embedded in the executable into the user's icon theme folder and builds the
 * windows' icon from the same resources. Both jobs walk kLauncherIconSizes and skip a size whose
 * resource is absent.
 */
#include "window/LauncherIcon.h"

#include <QDir>
#include <QFile>
#include <QSaveFile>
#include <QStandardPaths>

#include "window/WindowLog.h"

namespace korvalen {

namespace {

QString resourceOf(int size) {
    return QStringLiteral(":/icons/%1.png").arg(size);
}

// A file that cannot be opened and an empty one both give an empty array.
QByteArray readAll(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

}  // namespace

void installLauncherIcon(const QString& desktopId) {
    const QString data = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    if (data.isEmpty()) {
        qCWarning(lcWindow) << "no data folder for the launcher's icon";
        return;
    }
    for (const int size : kLauncherIconSizes) {
        const QByteArray icon = readAll(resourceOf(size));
        if (icon.isEmpty()) {
            qCWarning(lcWindow) << "the executable carries no icon of" << size << "pixels";
            continue;
        }
        const QString folder = QStringLiteral("%1/icons/hicolor/%2x%2/apps").arg(data).arg(size);
        const QString target = folder + QLatin1Char('/') + desktopId + QStringLiteral(".png");
        // A missing target reads as empty and so never equals icon, which is not empty here.
        if (readAll(target) == icon) {
            continue;
        }
        // QSaveFile replaces the target only on commit, so a failed write leaves the old icon in
        // place.
        QSaveFile file(target);
        if (!QDir().mkpath(folder) || !file.open(QIODevice::WriteOnly) || file.write(icon) != icon.size() ||
            !file.commit()) {
            qCWarning(lcWindow) << "cannot write" << target << ":" << file.errorString();
        }
    }
}

QIcon launcherIcon() {
    QIcon icon;
    for (const int size : kLauncherIconSizes) {
        if (QFile::exists(resourceOf(size))) {
            icon.addFile(resourceOf(size), QSize(size, size));
        }
    }
    return icon;
}

}  // namespace korvalen
