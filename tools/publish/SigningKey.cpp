/*
 * Loads, makes and uses Ed25519 private keys through OpenSSL. load() and generate() each end up
 * with an object that owns one key, and sign() and publicKeyHex() only read it. generate() also
 * leaves two PEM files, the private key at the given path and the public key beside it. Failures
 * of the library or of the file system are thrown as KeyError.
 */
#include "SigningKey.h"

#include <QFile>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace korvalen {

namespace {

// Both sizes are fixed by Ed25519; sign() and publicKeyHex() treat another length as a failure.
constexpr std::size_t kSignatureBytes = 64;
constexpr std::size_t kPublicKeyBytes = 32;

std::string text(const QString& s) {
    return s.toStdString();
}

// The library's last reason, for a message; clears its queue.
std::string libraryReason() {
    const unsigned long code = ERR_get_error();
    // The code is already taken out, so its text can still be made below; entries left behind
    // would turn up in the message of a later, unrelated failure.
    ERR_clear_error();
    if (code == 0) {
        return "no reason given";
    }
    char buffer[256];
    ERR_error_string_n(code, buffer, sizeof buffer);
    return buffer;
}

struct BioFree {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
using Bio = std::unique_ptr<BIO, BioFree>;

struct ContextFree {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

// Never asks for a pass phrase: an encrypted key is refused rather than prompted for, so a
// publication run by a script never waits on a terminal.
int noPassphrase(char*, int, int, void*) {
    return -1;
}

// With privatePart the private key is written unencrypted, as no cipher is named; otherwise the
// public key alone.
QByteArray pem(EVP_PKEY* key, bool privatePart) {
    Bio bio(BIO_new(BIO_s_mem()));
    const int ok = !bio ? 0
                   : privatePart
                       ? PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr)
                       : PEM_write_bio_PUBKEY(bio.get(), key);
    if (ok != 1) {
        throw KeyError("cannot encode the key: " + libraryReason());
    }
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio.get(), &data);
    // This has to copy: data points into the memory BIO, which is freed on return.
    return QByteArray(data, static_cast<qsizetype>(size));
}

// A file that did not exist, created with mode; the descriptor, or -1 with errno set.
int createNew(const QString& path, mode_t mode) {
    // O_EXCL makes the check and the creation one step, so a file that appears after generate()
    // has looked makes this fail instead of being overwritten.
    return ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                  mode);
}

void writeAll(int fd, const QByteArray& bytes, const QString& path) {
    qsizetype done = 0;
    // One write may take only part: if 100 of 119 bytes go out, the next pass sends 19 from offset
    // 100. A call interrupted by a signal is repeated.
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.constData() + done, static_cast<size_t>(bytes.size() - done));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            throw KeyError("cannot write " + text(path) + ": " + std::strerror(errno));
        }
        done += n;
    }
    // Write errors the system had held back can surface here, while generate() can still remove
    // the files.
    if (::fsync(fd) != 0) {
        throw KeyError("cannot write " + text(path) + ": " + std::strerror(errno));
    }
}

}  // namespace

void SigningKey::Free::operator()(evp_pkey_st* key) const {
    EVP_PKEY_free(key);
}

SigningKey::SigningKey(std::unique_ptr<evp_pkey_st, Free> key) : key_(std::move(key)) {}
// A moved-from object holds no key, so it must not sign or be asked for its public key.
SigningKey::SigningKey(SigningKey&&) noexcept = default;
SigningKey& SigningKey::operator=(SigningKey&&) noexcept = default;
SigningKey::~SigningKey() = default;

SigningKey SigningKey::load(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        throw KeyError(text(path) + ": cannot read the key: " + text(file.errorString()));
    }
    // A PEM key is a few hundred bytes; far more is not a key file.
    const QByteArray bytes = file.read(64 * 1024);
    // The BIO reads straight from bytes, which must therefore outlive it.
    Bio bio(BIO_new_mem_buf(bytes.constData(), static_cast<int>(bytes.size())));
    std::unique_ptr<evp_pkey_st, Free> key(
        bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, &noPassphrase, nullptr) : nullptr);
    // An empty file, a public key and an encrypted key all end here.
    if (!key) {
        ERR_clear_error();
        throw KeyError(text(path) +
                       ": holds no unencrypted private key in PEM (make one with korvalen-publish --gen-key "
                       "or openssl genpkey -algorithm ed25519)");
    }
    // The PEM reader also accepts other kinds, such as RSA, which would not fit the 64-byte
    // signatures sign() expects.
    if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_ED25519) {
        throw KeyError(text(path) + ": the key is not an Ed25519 key");
    }
    return SigningKey(std::move(key));
}

QString SigningKey::generate(const QString& path) {
    const QString publicPath = path + QStringLiteral(".pub");
    for (const QString& p : {path, publicPath}) {
        struct stat st {};
        // lstat does not follow links, so even a dangling one counts as existing. Both names are
        // checked before a key is made: a leftover .pub alone is enough to refuse.
        if (::lstat(QFile::encodeName(p).constData(), &st) == 0) {
            throw KeyError(text(p) + ": exists already; a key is never overwritten");
        }
    }
    std::unique_ptr<evp_pkey_st, Free> made(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
    if (!made) {
        throw KeyError("cannot make an Ed25519 key: " + libraryReason());
    }
    SigningKey key(std::move(made));
    const QByteArray privatePem = pem(key.key_.get(), true);
    const QByteArray publicPem = pem(key.key_.get(), false);

    // Both files or neither: what was created is removed again when anything fails.
    QStringList created;
    try {
        for (const auto& [p, bytes, mode] :
             {std::tuple{path, privatePem, mode_t{0600}}, std::tuple{publicPath, publicPem, mode_t{0644}}}) {
            const int fd = createNew(p, mode);
            if (fd < 0) {
                throw KeyError(text(p) + ": cannot create: " + std::strerror(errno));
            }
            // Noted before anything further can throw, so a failure in setting the mode or writing
            // removes this file too.
            created << p;
            struct Close {
                int fd;
                ~Close() { ::close(fd); }
            } closer{fd};
            // The mode asked for, whatever the umask took away or left.
            if (::fchmod(fd, mode) != 0) {
                throw KeyError(text(p) + ": cannot set its mode: " + std::strerror(errno));
            }
            writeAll(fd, bytes, p);
        }
    } catch (...) {
        // Holds only what this call created: if the public file cannot be created because one has
        // just appeared there, the private file goes and the other stays.
        for (const QString& p : created) {
            QFile::remove(p);
        }
        throw;
    }
    return key.publicKeyHex();
}

QByteArray SigningKey::sign(const QByteArray& message) const {
    std::unique_ptr<EVP_MD_CTX, ContextFree> context(EVP_MD_CTX_new());
    QByteArray signature(static_cast<qsizetype>(kSignatureBytes), Qt::Uninitialized);
    // Goes in as the room in the buffer and comes back as the bytes written.
    std::size_t length = kSignatureBytes;
    // Ed25519 hashes the message itself: no digest is named.
    if (!context || EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key_.get()) != 1 ||
        EVP_DigestSign(context.get(), reinterpret_cast<unsigned char*>(signature.data()), &length,
                       reinterpret_cast<const unsigned char*>(message.constData()),
                       static_cast<std::size_t>(message.size())) != 1 ||
        length != kSignatureBytes) {
        throw KeyError("cannot sign: " + libraryReason());
    }
    return signature;
}

QString SigningKey::publicKeyHex() const {
    unsigned char raw[kPublicKeyBytes];
    std::size_t length = sizeof raw;
    if (EVP_PKEY_get_raw_public_key(key_.get(), raw, &length) != 1 || length != kPublicKeyBytes) {
        throw KeyError("cannot read the public key: " + libraryReason());
    }
    // The bare 32 bytes as 64 lower-case digits, without the PEM wrapping of the .pub file.
    return QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(raw), int(length)).toHex());
}

}  // namespace korvalen
