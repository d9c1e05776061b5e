// MD5, SHA-1 and SHA-256 on OpenSSL's EVP: over bytes at once, streaming, and over a whole file.
//
// Thread contract: one Digest object is used by one thread at a time; the free functions hold no
// shared state and may be called from any thread at once.
#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>

struct evp_md_ctx_st;

namespace korvalen {

// The library offers no such digest (a FIPS-only build has no MD5), or it failed.
class DigestError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class Digest {
public:
    enum class Algorithm { Md5, Sha1, Sha256 };

    // Throws DigestError.
    explicit Digest(Algorithm algorithm);
    ~Digest();
    Digest(const Digest&) = delete;
    Digest& operator=(const Digest&) = delete;

    void add(const void* data, std::size_t length);
    void add(QByteArrayView bytes) { add(bytes.data(), static_cast<std::size_t>(bytes.size())); }
    // The digest of everything added (16 bytes for MD5, 20 for SHA-1, 32 for SHA-256); ends this
    // object's use until restart().
    QByteArray result();
    // The same in hexadecimal as the manifest writes each: MD5 ("hash") and SHA-1 in upper case,
    // SHA-256 ("sha256") in lower case.
    QString hex();
    // Begins a new digest on the same context, as a new object would, without making one.
    void restart();

    static QByteArray of(Algorithm algorithm, QByteArrayView bytes);
    static QString hexOf(Algorithm algorithm, QByteArrayView bytes);

private:
    Algorithm algorithm_;
    struct Free {
        void operator()(evp_md_ctx_st* context) const;
    };
    std::unique_ptr<evp_md_ctx_st, Free> context_;
};

class Md5 final : public Digest {
public:
    Md5() : Digest(Algorithm::Md5) {}
};

class Sha1 final : public Digest {
public:
    Sha1() : Digest(Algorithm::Sha1) {}
};

class Sha256 final : public Digest {
public:
    Sha256() : Digest(Algorithm::Sha256) {}
};

// MD5 of the file's whole content as 32 upper-case hexadecimal digits; false (out unchanged)
// when the file cannot be opened or read. POSIX has no share modes: others may write while it
// reads, and nothing here pretends otherwise.
bool fileMd5Hex(const QString& path, QString& out);

// A file's digests in the manifest's forms, from one read of it.
struct FileDigests {
    QString md5;     // 32 upper-case hexadecimal digits
    QString sha256;  // 64 lower-case ones; empty unless asked for
};

// The MD5 of the file's whole content and, when withSha256 is set, its SHA-256, both from the same
// read; nullopt when the file cannot be opened or read.
std::optional<FileDigests> fileDigests(const QString& path, bool withSha256);

// Digests of one file after another on one thread. The digest contexts are made once and serve
// every file, and the read buffer is the thread's own: a check of many small files pays for
// neither per file. Throws DigestError on construction.
class FileDigester {
public:
    FileDigester();

    // The digests of what fd holds from its position to its end: the MD5 when md5 is set, the
    // SHA-256 when sha256 is set (the other stays empty), from one read. nullopt when a read fails
    // or when stopped, asked between reads, returns true.
    std::optional<FileDigests> digestsOf(int fd, bool md5, bool sha256,
                                         const std::function<bool()>& stopped = {});

private:
    Md5 md5_;
    Sha256 sha256_;
};

}  // namespace korvalen
