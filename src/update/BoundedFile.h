// A file the update run writes in bulk (a downloaded archive, an unpacked file, the launcher's new
// build) with bounds on what it may take: a largest size, and a margin of the file system that
// must stay free, so that a server that sends without end or an archive that unpacks to far more
// than it should fails that one file instead of filling the disk. It can digest what it writes,
// so that a file is never read back to be checked. Writes go straight to the descriptor, so a
// failure carries what the system said ("No space left on device").
//
// Thread contract: one object is used by one thread at a time.
#pragma once

#include <QFile>
#include <QString>
#include <QtGlobal>

#include <memory>

#include "platform/Digest.h"

namespace korvalen {

// What every bulk write of a run leaves free on its file system: the larger of bytes and percent
// of the file system's size. A file system that reports no size is not watched, nor one with a
// margin of 0 (the system then says when it is full).
struct DiskMargin {
    qint64 bytes = qint64(64) << 20;
    int percent = 1;
};

class BoundedFile : public QFile {
public:
    using QFile::QFile;

    // The largest size the file may reach through this object; negative: any.
    void setSizeLimit(qint64 limit) { sizeLimit_ = limit; }
    void setDiskMargin(const DiskMargin& margin) {
        margin_ = margin;
        watchDisk_ = true;
        allowance_ = 0;
    }
    // Digests what is written from now on, in the same pass as the write: hex() gives its MD5 and,
    // when withSha256 is set, sha256Hex() its SHA-256 (else empty). Each may be asked for once.
    void digest(bool withSha256 = false) {
        md5_ = std::make_unique<Md5>();
        sha256_ = withSha256 ? std::make_unique<Sha256>() : nullptr;
    }
    // Only the SHA-256 of what is written from now on (an archive as it arrives).
    void digestSha256() {
        md5_ = nullptr;
        sha256_ = std::make_unique<Sha256>();
    }
    QString hex() { return md5_ ? md5_->hex() : QString(); }
    QString sha256Hex() { return sha256_ ? sha256_->hex() : QString(); }
    qint64 written() const { return written_; }

protected:
    qint64 writeData(const char* data, qint64 length) override;

private:
    bool roomFor(qint64 length);

    qint64 sizeLimit_ = -1;
    DiskMargin margin_;
    bool watchDisk_ = false;
    // Bytes that may still be written before the file system is looked at again.
    qint64 allowance_ = 0;
    qint64 written_ = 0;
    std::unique_ptr<Md5> md5_;
    std::unique_ptr<Sha256> sha256_;
};

}  // namespace korvalen
