#include "update/DataFile.h"

#include <QDir>
#include <QFile>
#include <QtEndian>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <string>

namespace korvalen {

namespace {
constexpr qint64 kStampBytes = 8;
constexpr int kMostLinks = 8;

std::string text(const QString& s) {
    return QFile::encodeName(s).toStdString();
}

// Where the link at (the last component of) current leads, as a path for the game folder's walk:
// an absolute target as it is, a relative one from the link's folder, "." and ".." resolved by
// name. Whatever it names, the walk opens only what lies inside the folder.
QString linkTarget(const GameFolder::Place& at, const QString& current, const QString& path) {
    char target[PATH_MAX];
    const ssize_t n = ::readlinkat(at.folder.get(), at.name.constData(), target, sizeof target);
    if (n < 0 || static_cast<std::size_t>(n) >= sizeof target) {
        throw DataFileError("cannot read " + text(path) + ": the link cannot be read");
    }
    const QString to = QFile::decodeName(QByteArray(target, n));
    const QString from = current.left(current.lastIndexOf(QLatin1Char('/')) + 1);
    return QDir::cleanPath(to.startsWith(QLatin1Char('/')) ? to : from + to);
}
}  // namespace

QString dataFilePath(const QString& exeDir, const QString& gameExe) {
    const qsizetype cut =
        std::max({gameExe.lastIndexOf(QLatin1Char('\\')), gameExe.lastIndexOf(QLatin1Char('/')),
                  gameExe.lastIndexOf(QLatin1Char(':'))});
    QString folder = gameExe.left(cut + 1);
    return exeDir + folder.replace(QLatin1Char('\\'), QLatin1Char('/')) + QStringLiteral("data.dat");
}

quint64 readDataFile(const GameFolder& folder, const QString& path) {
    QString current = path;
    for (int links = 0; links <= kMostLinks; ++links) {
        GameFolder::Place at;
        try {
            at = folder.place(current, false);
        } catch (const FolderMissing&) {
            return 0;
        } catch (const FolderError& e) {
            throw DataFileError("cannot read " + text(path) + ": " + e.what());
        }
        struct stat info {};
        if (::fstatat(at.folder.get(), at.name.constData(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) {
                return 0;
            }
            throw DataFileError("cannot read " + text(path) + ": " + std::strerror(errno));
        }
        if (S_ISLNK(info.st_mode)) {
            // Followed by name, through the same walk, which refuses a place outside the folder.
            current = linkTarget(at, current, path);
            continue;
        }
        if (!S_ISREG(info.st_mode)) {
            throw DataFileError("cannot read " + text(path) + ": not a regular file");
        }
        // O_NONBLOCK: should a FIFO take the file's place after the look, opening it must not wait
        // for a writer; the look after the open decides.
        UniqueFd fd(::openat(at.folder.get(), at.name.constData(),
                             O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        struct stat opened {};
        if (!fd || ::fstat(fd.get(), &opened) != 0) {
            throw DataFileError("cannot read " + text(path) + ": " + std::strerror(errno));
        }
        if (!S_ISREG(opened.st_mode)) {
            throw DataFileError("cannot read " + text(path) + ": not a regular file");
        }
        char bytes[kStampBytes] = {};
        qint64 got = 0;
        while (got < kStampBytes) {
            const ssize_t n = ::read(fd.get(), bytes + got, static_cast<size_t>(kStampBytes - got));
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n < 0) {
                throw DataFileError("cannot read " + text(path) + ": " + std::strerror(errno));
            }
            if (n == 0) {
                break;
            }
            got += n;
        }
        return qFromLittleEndian<quint64>(bytes);
    }
    throw DataFileError("cannot read " + text(path) + ": too many links");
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
