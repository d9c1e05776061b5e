// An archive written under a temporary name beside its place and renamed into place whole, so a
// reader never finds half an archive under its name. Unlike QSaveFile it does not sync each file to
// disk: the publisher syncs the output folder's file system once (syncFileSystem), before readers
// are sent to the generation that holds the archives. Thousands of small archives would otherwise
// wait for thousands of syncs. It digests what it writes, so that the publisher can tell later whether the
// archive on disk is still what it wrote without a second read now.
//
// Thread contract: one ArchiveFile per thread; syncFileSystem may be called from any thread.
#pragma once

#include "platform/Digest.h"

#include <QByteArray>
#include <QString>
#include <QTemporaryFile>

namespace korvalen {

class ArchiveFile {
public:
    explicit ArchiveFile(const QString& path);
    // Removes the temporary file unless it was committed.
    ~ArchiveFile() = default;
    ArchiveFile(const ArchiveFile&) = delete;
    ArchiveFile& operator=(const ArchiveFile&) = delete;

    bool open();
    qint64 write(const char* data, qint64 size);
    qint64 write(const QByteArray& bytes) { return write(bytes.constData(), bytes.size()); }
    // Closes the file and renames it over the archive's path (readable by a web server).
    bool commit();
    // SHA-256 of every byte written; once, after commit().
    QString sha256() { return digest_.hex(); }
    QString errorString() const { return error_.isEmpty() ? file_.errorString() : error_; }

private:
    QString path_;
    QTemporaryFile file_;
    QString error_;
    Sha256 digest_;
};

// Makes every write to the file system that holds folder durable; false when that fails.
bool syncFileSystem(const QString& folder, QString& error);

}  // namespace korvalen
