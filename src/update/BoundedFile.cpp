#include "update/BoundedFile.h"

#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace korvalen {

namespace {
// The file system is looked at again at least this often, as others write to it too.
constexpr qint64 kMostAllowance = qint64(4) << 20;

QString mebibytes(qint64 bytes) {
    return QString::number(double(bytes) / double(1 << 20), 'f', 1) + QStringLiteral(" MiB");
}
}  // namespace

bool BoundedFile::roomFor(qint64 length) {
    if (!watchDisk_ || allowance_ >= length) {
        return true;
    }
    struct statvfs disk {};
    if (::fstatvfs(handle(), &disk) != 0) {
        setErrorString(QStringLiteral("cannot tell the free space: ") +
                       QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    const qint64 unit = static_cast<qint64>(disk.f_frsize != 0 ? disk.f_frsize : disk.f_bsize);
    const qint64 size = static_cast<qint64>(disk.f_blocks) * unit;
    if (size <= 0) {
        allowance_ = kMostAllowance;
        return true;
    }
    const qint64 available = static_cast<qint64>(disk.f_bavail) * unit;
    const qint64 margin = std::max(margin_.bytes, size / 100 * margin_.percent);
    if (margin <= 0) {
        watchDisk_ = false;
        return true;
    }
    allowance_ = std::min(available - margin, kMostAllowance);
    if (allowance_ < length) {
        setErrorString(QStringLiteral("the disk would keep less than %1 free (%2 free now)")
                           .arg(mebibytes(margin), mebibytes(available)));
        return false;
    }
    return true;
}

qint64 BoundedFile::writeData(const char* data, qint64 length) {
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
