/*
 * Bytes go to a temporary file and into a running digest together; commit() then gives the file
 * its final name, and a separate call flushes the whole file system to disk.
 */
#include "ArchiveFile.h"

#include <QFile>

#include <fcntl.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace korvalen {

ArchiveFile::ArchiveFile(const QString& path) : path_(path), file_(path + QStringLiteral(".XXXXXX")) {}

bool ArchiveFile::open() {
    return file_.open();
}

qint64 ArchiveFile::write(const char* data, qint64 size) {
    const qint64 written = file_.write(data, size);
    // Only the bytes the file accepted are digested, so a short write does not put the digest
    // ahead of the file.
    if (written > 0) {
        digest_.add(data, static_cast<std::size_t>(written));
    }
    return written;
}

bool ArchiveFile::commit() {
    const bool written = file_.flush() && file_.error() == QFileDevice::NoError;
    // QTemporaryFile makes the file private to us; a web server must be able to read an archive.
    const bool readable = file_.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                               QFileDevice::ReadGroup | QFileDevice::ReadOther);
    const QString temporary = file_.fileName();
    file_.close();
    if (!written || !readable) {
        return false;
    }
    // The temporary file lies in the same folder as the target, so the rename stays within one
    // file system and replaces an older archive in one step.
    if (std::rename(QFile::encodeName(temporary).constData(), QFile::encodeName(path_).constData()) != 0) {
        error_ = QString::fromLocal8Bit(std::strerror(errno));
        return false;
    }
    // Until this point the destructor removes the temporary file, which covers each failed return
    // above.
    file_.setAutoRemove(false);
    return true;
}

bool syncFileSystem(const QString& folder, QString& error) {
    const int fd = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // errno is turned into text before close(), which could overwrite it.
    if (fd < 0 || ::syncfs(fd) != 0) {
        error = QString::fromLocal8Bit(std::strerror(errno));
        if (fd >= 0) {
            ::close(fd);
        }
        return false;
    }
    ::close(fd);
    return true;
}

}  // namespace korvalen
