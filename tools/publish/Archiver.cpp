#include "Archiver.h"

#include <QFile>
#include <QSaveFile>

#include <bzlib.h>
#include <openssl/evp.h>

#include <memory>
#include <vector>

namespace korvalen {

namespace {

constexpr qint64 kChunk = 1 << 20;
constexpr int kBlockSize = 9;
constexpr int kWorkFactor = 30;  // libbz2's default

std::string text(const QString& s) {
    return s.toStdString();
}

struct Md5ContextFree {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

class Md5 {
public:
    Md5() : context_(EVP_MD_CTX_new()) {
        if (!context_ || EVP_DigestInit_ex(context_.get(), EVP_md5(), nullptr) != 1) {
            throw ArchiveError("MD5 is not available");
        }
    }
    void add(const char* data, qint64 length) {
        if (EVP_DigestUpdate(context_.get(), data, static_cast<size_t>(length)) != 1) {
            throw ArchiveError("MD5 failed");
        }
    }
    QString hex() {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        if (EVP_DigestFinal_ex(context_.get(), digest, &length) != 1) {
            throw ArchiveError("MD5 failed");
        }
        return QString::fromLatin1(
            QByteArray(reinterpret_cast<const char*>(digest), length).toHex().toUpper());
    }

private:
    std::unique_ptr<EVP_MD_CTX, Md5ContextFree> context_;
};

// A bz_stream set up for compression; BZ2_bzCompressEnd runs only after a successful init.
class BzCompressStream {
public:
    BzCompressStream() {
        const int rc = BZ2_bzCompressInit(&stream_, kBlockSize, 0, kWorkFactor);
        if (rc != BZ_OK) {
            throw ArchiveError(rc == BZ_MEM_ERROR ? "out of memory for bzip2" : "bzip2 cannot start");
        }
    }
    ~BzCompressStream() { BZ2_bzCompressEnd(&stream_); }
    BzCompressStream(const BzCompressStream&) = delete;
    BzCompressStream& operator=(const BzCompressStream&) = delete;
    bz_stream* operator->() { return &stream_; }
    bz_stream* get() { return &stream_; }

private:
    bz_stream stream_{};
};

void openSource(QFile& file, const QString& path) {
    if (!file.open(QIODevice::ReadOnly | QIODevice::Unbuffered)) {
        throw ArchiveError("cannot read " + text(path) + ": " + text(file.errorString()));
    }
}

qint64 readChunk(QFile& file, char* buffer, const QString& path) {
    const qint64 n = file.read(buffer, kChunk);
    if (n < 0) {
        throw ArchiveError("cannot read " + text(path) + ": " + text(file.errorString()));
    }
    return n;
}

}  // namespace

Archiver::Archiver(std::atomic<qint64>& progress, const std::atomic<bool>& stop)
    : progress_(progress), stop_(stop) {}

Archiver::Result Archiver::hash(const QString& sourcePath) {
    QFile file(sourcePath);
    openSource(file, sourcePath);
    std::vector<char> buffer(kChunk);
    Md5 md5;
    Result result;
    for (;;) {
        if (stop_.load(std::memory_order_relaxed)) {
            throw ArchiveError("stopped");
        }
        const qint64 n = readChunk(file, buffer.data(), sourcePath);
        if (n == 0) {
            break;
        }
        md5.add(buffer.data(), n);
        result.bytesIn += n;
        progress_.fetch_add(n, std::memory_order_relaxed);
    }
    result.md5 = md5.hex();
    return result;
}

Archiver::Result Archiver::compress(const QString& sourcePath, const QString& archivePath) {
    QFile file(sourcePath);
    openSource(file, sourcePath);
    QSaveFile archive(archivePath);
    if (!archive.open(QIODevice::WriteOnly)) {
        throw ArchiveError("cannot write " + text(archivePath) + ": " + text(archive.errorString()));
    }
    std::vector<char> in(kChunk);
    std::vector<char> out(kChunk);
    Md5 md5;
    BzCompressStream bz;
    Result result;

    auto drain = [&](int action) {
        // Runs the compressor until it has taken all input (BZ_RUN) or ended the stream (BZ_FINISH).
        for (;;) {
            bz->next_out = out.data();
            bz->avail_out = static_cast<unsigned int>(out.size());
            const int rc = BZ2_bzCompress(bz.get(), action);
            if (rc != BZ_RUN_OK && rc != BZ_FINISH_OK && rc != BZ_STREAM_END) {
                throw ArchiveError("bzip2 failed on " + text(sourcePath) + " (code " + std::to_string(rc) +
                                   ")");
            }
            const qint64 produced = static_cast<qint64>(out.size() - bz->avail_out);
            if (produced > 0 && archive.write(out.data(), produced) != produced) {
                throw ArchiveError("cannot write " + text(archivePath) + ": " + text(archive.errorString()));
            }
            result.bytesOut += produced;
            if (action == BZ_RUN ? bz->avail_in == 0 : rc == BZ_STREAM_END) {
                return;
            }
        }
    };

    for (;;) {
        if (stop_.load(std::memory_order_relaxed)) {
            throw ArchiveError("stopped");
        }
        const qint64 n = readChunk(file, in.data(), sourcePath);
        if (n == 0) {
            break;
        }
        md5.add(in.data(), n);
        result.bytesIn += n;
        bz->next_in = in.data();
        bz->avail_in = static_cast<unsigned int>(n);
        drain(BZ_RUN);
        progress_.fetch_add(n, std::memory_order_relaxed);
    }
    drain(BZ_FINISH);
    if (!archive.commit()) {
        throw ArchiveError("cannot write " + text(archivePath) + ": " + text(archive.errorString()));
    }
    result.md5 = md5.hex();
    return result;
}

}  // namespace korvalen
