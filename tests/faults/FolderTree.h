// Small game folders for the fault tests: files, folders and links made in a temporary place, and
// a listing of everything below a folder (links shown with their targets, files with their bytes),
// so that a test can say exactly what a run left and that nothing outside the folder changed.
#pragma once

#include <QByteArray>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QStringList>

#include <unistd.h>

#include <algorithm>

#include "Archives.h"

namespace korvalen::test {

// Everything below dir, sorted: "name/" for a folder, "name -> target" for a link (never
// followed), "name = bytes" for a file (bytes cut to 40).
inline QStringList tree(const QString& dir) {
    QStringList out;
    QDirIterator it(dir, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QFileInfo info(path);
        const QString name = QDir(dir).relativeFilePath(path);
        if (info.isSymLink()) {
            char target[4096];
            const ssize_t length = ::readlink(QFile::encodeName(path).constData(), target, sizeof target);
            out.append(name + QStringLiteral(" -> ") +
                       QFile::decodeName(QByteArray(target, std::max<ssize_t>(length, 0))));
        } else if (info.isDir()) {
            out.append(name + QLatin1Char('/'));
        } else {
            out.append(name + QStringLiteral(" = ") + QString::fromLatin1(readFile(path).left(40)));
        }
    }
    out.sort();
    return out;
}

// A link at path to target (made as given: relative targets stay relative).
inline bool makeLink(const QString& path, const QString& target) {
    QDir().mkpath(QFileInfo(path).path());
    return ::symlink(QFile::encodeName(target).constData(), QFile::encodeName(path).constData()) == 0;
}

}  // namespace korvalen::test
