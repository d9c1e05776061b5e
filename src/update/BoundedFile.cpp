/*
 * Writes straight to the descriptor while holding the file to a size limit and keeping a margin of
 * the disk free. writeData checks the limit, then asks roomFor, and writes only if both agree.
 * roomFor spends an allowance worked out from diskSpace, so that not every write has to query the
 * file system. restart empties the file and resets the count, allowance and digests with it.
 */
#include "update/BoundedFile.h"

#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

namespace korvalen {

namespace {
// The file system is looked at again at least this often, as others write to it too.
constexpr qint64 kMostAllowance = qint64(4) << 20;

QString mebibytes(qint64 bytes) {
    return QString::number(double(bytes) / double(1 << 20), 'f', 1) + QStringLiteral(" MiB");
}
}  // namespace

DiskSpace diskSpace(int fd, const DiskMargin& margin) {
    struct statvfs disk {};
    if (::fstatvfs(fd, &disk) != 0) {
        throw std::system_error(errno, std::generic_category(), "cannot tell the free space");
    }
    // Block counts are in units of f_frsize; f_bsize stands in when that is 0.
    const qint64 unit = static_cast<qint64>(disk.f_frsize != 0 ? disk.f_frsize : disk.f_bsize);
    DiskSpace space;
    space.size = static_cast<qint64>(disk.f_blocks) * unit;
    // f_bavail leaves out the blocks reserved for privileged users.
    space.available = static_cast<qint64>(disk.f_bavail) * unit;
    space.margin = space.size > 0 ? margin.on(space.size) : 0;
    return space;
}

bool BoundedFile::restart() {
    if (!resize(0) || !seek(0)) {
        return false;
    }
    written_ = 0;
    // Emptying the file can change the free space, so the next watched write looks again.
    allowance_ = 0;
    if (md5_) {
        md5_->restart();
    }
    if (sha256_) {
        sha256_->restart();
    }
    return true;
}

bool BoundedFile::roomFor(qint64 length) {
    if (!watchDisk_ || allowance_ >= length) {
        return true;
    }
    DiskSpace disk;
    try {
        disk = diskSpace(handle(), margin_);
    } catch (const std::system_error& e) {
        setErrorString(QString::fromLocal8Bit(e.what()));
        return false;
    }
    if (disk.size <= 0) {
        allowance_ = kMostAllowance;
        return true;
    }
    if (disk.margin <= 0) {
        watchDisk_ = false;
        return true;
    }
    // With 65 MiB available and a margin of 64, 1 MiB may be written before the next look; with
    // 70, the cap makes it 4.
    allowance_ = std::min(disk.available - disk.margin, kMostAllowance);
    if (allowance_ < length) {
        // What the system would say a moment later; why it says it now follows.
        setErrorString(QStringLiteral("%1 (the disk would keep less than %2 free, %3 free now)")
                           .arg(QString::fromLocal8Bit(std::strerror(ENOSPC)), mebibytes(disk.margin),
                                mebibytes(disk.available)));
        return false;
    }
    return true;
}

qint64 BoundedFile::writeData(const char* data, qint64 length) {
    // With a limit of 100 and 90 written, 10 more bytes pass and 11 are refused whole.
    if (sizeLimit_ >= 0 && written_ + length > sizeLimit_) {
        setErrorString(QStringLiteral("the file would grow past its limit of %1 bytes").arg(sizeLimit_));
        return -1;
    }
    if (!roomFor(length)) {
        return -1;
    }
    qint64 done = 0;
    while (done < length) {
        const ssize_t n = ::write(handle(), data + done, static_cast<size_t>(length - done));
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            setErrorString(QString::fromLocal8Bit(std::strerror(errno)));
            break;
        }
        done += n;
    }
    // After a failure part way, the bytes that did land are still counted and digested, though the
    // caller gets -1.
    if (done > 0) {
        if (md5_) {
            md5_->add(data, static_cast<std::size_t>(done));
        }
        if (sha256_) {
            sha256_->add(data, static_cast<std::size_t>(done));
        }
        written_ += done;
        allowance_ -= done;
    }
    return done == length ? done : -1;
}

}  // namespace korvalen
