/*
 * Makes a patch from the version held in an earlier archive to the present source file. The
 * archive is checked against its recorded hash, unpacked into a temporary file and compared from
 * there; the result carries the patch's size and hash.
 */
#include "PatchMaker.h"

#include "Archiver.h"
#include "platform/FilePatch.h"
#include "update/bz2/Bzip2BlockDecoder.h"

#include <QFile>
#include <QTemporaryFile>

#include <atomic>
#include <stdexcept>

namespace korvalen {

PatchMaker::PatchMaker(DecodePool& pool, QString temporary) : pool_(pool), temporary_(std::move(temporary)) {}

MadePatch PatchMaker::make(const QString& baseArchive, const QString& archiveSha256, const QString& baseMd5,
                           const QString& source, const QString& patchPath) const {
    // Archiver keeps references to both, so they are declared before it and outlive it.
    std::atomic<qint64> uncounted{0};
    const std::atomic<bool> never{false};
    Archiver hasher(uncounted, never);
    // The archive is the one its record names, so the old version is the one whose MD5 the patch
    // says it starts from.
    if (hasher.archiveSha256(baseArchive) != archiveSha256) {
        throw std::runtime_error(baseArchive.toStdString() + ": not the archive its record names");
    }
    QFile archive(baseArchive);
    QTemporaryFile old(temporary_ + QStringLiteral("/unpacked-XXXXXX"));
    if (!archive.open(QIODevice::ReadOnly) || !old.open()) {
        // old is opened only once archive is, so an open archive means the temporary file failed.
        throw std::runtime_error(baseArchive.toStdString() + ": cannot unpack: " +
                                 (archive.isOpen() ? old : archive).errorString().toStdString());
    }
    // FilePatch::make() gets the file by name, so buffered bytes must be written out first.
    if (Bzip2BlockDecoder(pool_).decompress(archive, old).outcome != Bzip2BlockDecoder::Outcome::Done ||
        !old.flush()) {
        throw std::runtime_error(baseArchive.toStdString() + ": cannot unpack");
    }
    MadePatch made;
    // Taken from the caller, not computed from the unpacked file.
    made.from = baseMd5;
    made.size = FilePatch::make(old.fileName(), source, patchPath);
    made.sha256 = hasher.archiveSha256(patchPath);
    return made;
}

}  // namespace korvalen
