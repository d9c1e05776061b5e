#include "update/DataFile.h"

#include <QFile>
#include <QFileInfo>
#include <QtEndian>

#include <algorithm>
#include <string>

namespace korvalen {

namespace {
constexpr qint64 kStampBytes = 8;

std::string text(const QString& s) {
    return QFile::encodeName(s).toStdString();
}
}  // namespace

QString dataFilePath(const QString& exeDir, const QString& gameExe) {
    const qsizetype cut =
        std::max({gameExe.lastIndexOf(QLatin1Char('\\')), gameExe.lastIndexOf(QLatin1Char('/')),
                  gameExe.lastIndexOf(QLatin1Char(':'))});
    QString folder = gameExe.left(cut + 1);
    return exeDir + folder.replace(QLatin1Char('\\'), QLatin1Char('/')) + QStringLiteral("data.dat");
}

quint64 readDataFile(const QString& path) {
    if (!QFileInfo::exists(path)) {
        return 0;
    }
    QFile file(path);
    char bytes[kStampBytes] = {};
    qint64 got = -1;
    if (file.open(QIODevice::ReadOnly)) {
        got = file.read(bytes, kStampBytes);
    }
    if (got < 0) {
        throw DataFileError("cannot read " + text(path) + ": " + text(file.errorString()));
    }
    return qFromLittleEndian<quint64>(bytes);
}

void writeDataFile(const GameFolder& folder, const QString& path, quint64 timestamp) {
    char bytes[kStampBytes];
    qToLittleEndian(timestamp, bytes);
    try {
        folder.writeWhole(path, QByteArray(bytes, kStampBytes), std::nullopt, false);
    } catch (const FolderError& e) {
        throw DataFileError(e.what());
    }
}

}  // namespace korvalen
