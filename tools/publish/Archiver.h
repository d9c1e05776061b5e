// Reads one source file once, hashing it (MD5 and SHA-256, as the launcher checks it) and, when asked,
// compressing it into a single bzip2 stream of block size 9 in the same pass: on the calling thread,
// or for a large file in chunks on the cores of a WorkPool, spliced into one stream.
//
// Thread contract: no shared state; one Archiver per call, from any thread. The counters handed in
// are atomics read by another thread for progress.
#pragma once

#include "Bzip2Splicer.h"

#include <QString>
#include <QtGlobal>

#include <atomic>
#include <stdexcept>

namespace korvalen {

class ArchiveError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class WorkPool;

class Archiver {
public:
    // From this size on a file is worth compressing in chunks: below it, it is one or two chunks,
    // and their hand-over would cost more than it spreads.
    static constexpr qint64 kChunkedFrom = 2 * static_cast<qint64>(Bzip2Splicer::kChunkBytes);

    struct Result {
        QString md5;            // of the source, 32 upper-case hexadecimal digits
        QString sha256;         // of the source, 64 lower-case hexadecimal digits
        QString archiveSha256;  // of the archive written (empty when only hashed)
        qint64 bytesIn = 0;     // bytes read from the source
        qint64 bytesOut = 0;    // archive bytes written (0 when only hashed)
    };

    // progress grows by every byte read; stop, when set, ends the work early with an ArchiveError
    // (an archive in the making is then discarded).
    Archiver(std::atomic<qint64>& progress, const std::atomic<bool>& stop);

    // MD5 and SHA-256 of the whole file. Throws ArchiveError when it cannot be read.
    Result hash(const QString& sourcePath);

    // SHA-256 of an archive already written, without counting towards progress. Throws
    // ArchiveError when it cannot be read.
    QString archiveSha256(const QString& archivePath);

    // Compresses the file into archivePath through a temporary file that replaces archivePath only
    // once complete, so a reader sees the old archive or the new one, never a part. The folder of
    // archivePath must exist. Throws ArchiveError.
    Result compress(const QString& sourcePath, const QString& archivePath);

    // As compress(), but the file is cut into chunks of Bzip2Splicer::kChunkBytes that the pool's
    // threads compress while this one reads, hashes and joins them in order into one stream; it runs
    // queued chunks itself while it waits. Only a window of chunks within the pool's budget is in
    // memory at once. To be called from a task of pool while the pool runs. Throws ArchiveError.
    Result compressInChunks(const QString& sourcePath, const QString& archivePath, WorkPool& pool);

private:
    std::atomic<qint64>& progress_;
    const std::atomic<bool>& stop_;
};

}  // namespace korvalen
