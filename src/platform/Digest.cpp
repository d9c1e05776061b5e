#include "platform/Digest.h"

#include <QFile>

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace korvalen {

namespace {

const EVP_MD* algorithmOf(Digest::Algorithm algorithm) {
    switch (algorithm) {
        case Digest::Algorithm::Md5:
            return EVP_md5();
        case Digest::Algorithm::Sha1:
            return EVP_sha1();
        case Digest::Algorithm::Sha256:
            return EVP_sha256();
    }
    return nullptr;
}

const char* nameOf(Digest::Algorithm algorithm) {
    switch (algorithm) {
        case Digest::Algorithm::Md5:
            return "MD5";
        case Digest::Algorithm::Sha1:
            return "SHA-1";
        case Digest::Algorithm::Sha256:
            return "SHA-256";
    }
    return "the digest";
}

class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// Large reads keep the digest, not the system calls, the cost of hashing a file.
constexpr std::size_t kReadBlock = std::size_t{1} << 20;

// One read buffer per thread for all its files, allocated at the first file and never filled
// with zeros: a check of many small files must not pay a megabyte of memset for each.
unsigned char* readBuffer() {
    thread_local const std::unique_ptr<unsigned char[]> buffer =
        std::make_unique_for_overwrite<unsigned char[]>(kReadBlock);
    return buffer.get();
}

}  // namespace

void Digest::Free::operator()(evp_md_ctx_st* context) const {
    EVP_MD_CTX_free(context);
}

Digest::Digest(Algorithm algorithm) : algorithm_(algorithm), context_(EVP_MD_CTX_new()) {
    if (!context_ || EVP_DigestInit_ex(context_.get(), algorithmOf(algorithm), nullptr) != 1) {
        throw DigestError(std::string(nameOf(algorithm)) + " is not available");
    }
}

Digest::~Digest() = default;

void Digest::add(const void* data, std::size_t length) {
    if (EVP_DigestUpdate(context_.get(), data, length) != 1) {
        throw DigestError("the digest failed");
    }
}

QByteArray Digest::result() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context_.get(), digest, &length) != 1) {
        throw DigestError("the digest failed");
    }
    return QByteArray(reinterpret_cast<const char*>(digest), static_cast<qsizetype>(length));
}

QString Digest::hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context_.get(), digest, &length) != 1) {
        throw DigestError("the digest failed");
    }
    // Straight into the string: a check of many small files makes two of these per file.
    const char* const digits = algorithm_ == Algorithm::Sha256 ? "0123456789abcdef" : "0123456789ABCDEF";
    QString out(static_cast<qsizetype>(length) * 2, Qt::Uninitialized);
    QChar* to = out.data();
    for (unsigned int i = 0; i < length; ++i) {
        *to++ = QLatin1Char(digits[digest[i] >> 4]);
        *to++ = QLatin1Char(digits[digest[i] & 0xF]);
    }
    return out;
}

void Digest::restart() {
    // No type: the context keeps the implementation it has, which spares the lookup a new
    // context makes in the library's tables.
    if (EVP_DigestInit_ex2(context_.get(), nullptr, nullptr) != 1) {
        throw DigestError(std::string(nameOf(algorithm_)) + " is not available");
    }
}

QByteArray Digest::of(Algorithm algorithm, QByteArrayView bytes) {
    Digest digest(algorithm);
    digest.add(bytes);
    return digest.result();
}

QString Digest::hexOf(Algorithm algorithm, QByteArrayView bytes) {
    Digest digest(algorithm);
    digest.add(bytes);
    return digest.hex();
}

bool fileMd5Hex(const QString& path, QString& out) {
    std::optional<FileDigests> digests = fileDigests(path, false);
    if (!digests) {
        return false;
    }
    out = std::move(digests->md5);
    return true;
}

std::optional<FileDigests> fileDigests(const QString& path, bool withSha256) {
    const Descriptor file(::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC));
    if (file.get() < 0) {
        return std::nullopt;
    }
    ::posix_fadvise(file.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    try {
        return FileDigester().digestsOf(file.get(), true, withSha256);
    } catch (const std::exception&) {
        return std::nullopt;  // a digest that failed, or no memory for the buffer
    }
}

FileDigester::FileDigester() = default;

std::optional<FileDigests> FileDigester::digestsOf(int fd, bool md5, bool sha256,
                                                   const std::function<bool()>& stopped) {
    if (md5) {
        md5_.restart();
    }
    if (sha256) {
        sha256_.restart();
    }
    unsigned char* const block = readBuffer();
    for (bool more = false;; more = true) {
        // Asked only between blocks: a small file is read in one.
        if (more && stopped && stopped()) {
            return std::nullopt;
        }
        const ssize_t got = ::read(fd, block, kReadBlock);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return std::nullopt;
        }
        if (got == 0) {
            break;
        }
        if (md5) {
            md5_.add(block, static_cast<std::size_t>(got));
        }
        if (sha256) {
            sha256_.add(block, static_cast<std::size_t>(got));
        }
    }
    return FileDigests{md5 ? md5_.hex() : QString(), sha256 ? sha256_.hex() : QString()};
}

}  // namespace korvalen
