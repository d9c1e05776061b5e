/*
 * Reads a file's first eight bytes as a little-endian number, treating a missing file as zero and
 * an unreadable one as an error.
 */
#include "window/DataFileSeam.h"

#include <QFile>
#include <QFileInfo>
#include <QtEndian>

#include <stdexcept>

namespace korvalen {

quint64 readDataFile(const QString& path) {
    if (!QFileInfo::exists(path)) {
        return 0;
    }
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        throw std::runtime_error("cannot open " + path.toStdString() + ": " +
                                 file.errorString().toStdString());
    }
    // Zeroed so that a short file leaves the high bytes zero: bytes 34 12 give 0x1234.
    char bytes[8] = {};
    if (file.read(bytes, sizeof bytes) < 0) {
        throw std::runtime_error("cannot read " + path.toStdString() + ": " +
                                 file.errorString().toStdString());
    }
    return qFromLittleEndian<quint64>(bytes);
}

}  // namespace korvalen
