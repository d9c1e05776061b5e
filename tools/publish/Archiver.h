// Reads one source file once, hashing it (MD5, as the launcher checks it) and, when asked,
// compressing it into a single bzip2 stream of block size 9 in the same pass.
//
// Thread contract: no shared state; one Archiver per call, from any thread. The counters handed in
// are atomics read by another thread for progress.
#pragma once

#include <QString>
#include <QtGlobal>

#include <atomic>
#include <stdexcept>

namespace korvalen {

class ArchiveError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class Archiver {
public:
    struct Result {
        QString md5;          // 32 upper-case hexadecimal digits
        qint64 bytesIn = 0;   // bytes read from the source
        qint64 bytesOut = 0;  // archive bytes written (0 when only hashed)
    };

    // progress grows by every byte read; stop, when set, ends the work early with an ArchiveError
    // (an archive in the making is then discarded).
    Archiver(std::atomic<qint64>& progress, const std::atomic<bool>& stop);

    // MD5 of the whole file. Throws ArchiveError when it cannot be read.
    Result hash(const QString& sourcePath);

    // Compresses the file into archivePath through a temporary file that replaces archivePath only
    // once complete, so a reader sees the old archive or the new one, never a part. The folder of
    // archivePath must exist. Throws ArchiveError.
    Result compress(const QString& sourcePath, const QString& archivePath);

private:
    std::atomic<qint64>& progress_;
    const std::atomic<bool>& stop_;
};

}  // namespace korvalen
