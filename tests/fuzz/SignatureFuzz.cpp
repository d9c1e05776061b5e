// What a build with a key checks before it acts on a manifest, over arbitrary bytes: the bytes of
// files.xml.sig against files.xml under a fixed test key, then, for a manifest that key signed, the
// demands on a signed manifest (a timestamp no lower than the stored one, a SHA-256 in the
// publisher's form for the launcher's build and every entry, an archive-sha256 before an archive is
// fetched). The target signs each manifest itself, so that the signed road is reached.
//
// Input: 8 bytes of the stored timestamp (least significant first), one byte n, n bytes that are
// XORed onto the manifest's true signature to make files.xml.sig (n zeros are the true signature,
// a flipped bit one beside it), and files.xml, the rest.
//
// A signature that holds but is not the true one (a forgery: Ed25519 signatures are unique), the
// true one refused, a signed manifest let through that breaks a demand or refused with anything but
// ManifestError, a crash or a sanitizer report is a find.
#include <QByteArray>
#include <QtEndian>
#include <QtGlobal>

#include <openssl/evp.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>

#include "platform/Signature.h"
#include "update/Manifest.h"
#include "update/ManifestTrust.h"

namespace {

struct KeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct ContextFree {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

[[noreturn]] void find(const char* what) {
    std::fprintf(stderr, "%s\n", what);
    std::abort();
}

// A test key of no value: its private half is the bytes 1 to 32.
struct TestKey {
    std::unique_ptr<EVP_PKEY, KeyFree> key;
    QByteArray publicKey;

    TestKey() {
        unsigned char seed[32];
        for (int i = 0; i < 32; ++i) {
            seed[i] = static_cast<unsigned char>(i + 1);
        }
        key.reset(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed, sizeof seed));
        std::size_t length = korvalen::kEd25519KeyBytes;
        publicKey.resize(static_cast<qsizetype>(length));
        if (!key || EVP_PKEY_get_raw_public_key(key.get(), reinterpret_cast<unsigned char*>(publicKey.data()),
                                                &length) != 1) {
            find("no test key");
        }
    }

    QByteArray sign(const QByteArray& message) const {
        const std::unique_ptr<EVP_MD_CTX, ContextFree> context(EVP_MD_CTX_new());
        QByteArray signature(static_cast<qsizetype>(korvalen::kEd25519SignatureBytes), '\0');
        std::size_t length = korvalen::kEd25519SignatureBytes;
        if (!context || EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
            EVP_DigestSign(context.get(), reinterpret_cast<unsigned char*>(signature.data()), &length,
                           reinterpret_cast<const unsigned char*>(message.constData()),
                           static_cast<std::size_t>(message.size())) != 1) {
            find("signing failed");
        }
        return signature;
    }
};

bool isSha256Hex(const QString& text) {
    return text.size() == 64 && std::all_of(text.begin(), text.end(), [](QChar c) {
               return (c >= QLatin1Char('0') && c <= QLatin1Char('9')) ||
                      (c >= QLatin1Char('a') && c <= QLatin1Char('f'));
           });
}

// The run's steps after the signature held, in its order; the demands checked on what got through.
void signedManifest(const QByteArray& manifest, quint64 stored) {
    try {
        const korvalen::ManifestDocument document = korvalen::ManifestDocument::parse(manifest);
        const quint64 timestamp = document.timestamp();
        if (document.childCount() < 2) {
            return;
        }
        const std::optional<korvalen::File> self = document.selfEntry();
        const korvalen::WorkList files = document.entries(self ? 2 : 1);
        korvalen::checkSignedManifest(timestamp, stored, self, files);
        if (korvalen::timestampGreater(stored, timestamp)) {
            find("a signed manifest older than the last update was let through");
        }
        if (self && !isSha256Hex(self->sha256)) {
            find("a signed launcher build without a SHA-256 was let through");
        }
        for (const korvalen::File& file : files) {
            if (!isSha256Hex(file.sha256)) {
                find("a signed entry without a SHA-256 was let through");
            }
            if (korvalen::archiveDigestNamed(file, true, "the file") != isSha256Hex(file.archiveSha256)) {
                find("an archive fetched without its SHA-256, or refused with it");
            }
        }
    } catch (const korvalen::ManifestError&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The checks log why they refused. A fatal message (a failed assertion) is a find and is shown.
    qInstallMessageHandler([](QtMsgType type, const QMessageLogContext&, const QString& message) {
        if (type == QtFatalMsg) {
            std::fprintf(stderr, "%s\n", qUtf8Printable(message));
        }
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const TestKey key;
    if (size < 9) {
        return -1;
    }
    const quint64 stored = qFromLittleEndian<quint64>(data);
    const std::size_t n = std::min<std::size_t>(data[8], size - 9);
    const char* mask = reinterpret_cast<const char*>(data + 9);
    const QByteArray manifest(mask + n, static_cast<qsizetype>(size - 9 - n));

    const QByteArray truth = key.sign(manifest);
    QByteArray signature(mask, static_cast<qsizetype>(n));
    for (qsizetype i = 0; i < std::min(signature.size(), truth.size()); ++i) {
        signature[i] = static_cast<char>(signature[i] ^ truth[i]);
    }
    if (!korvalen::ed25519Verify(key.publicKey, manifest, truth)) {
        find("the true signature is refused");
    }
    const bool holds = korvalen::ed25519Verify(key.publicKey, manifest, signature);
    if (holds != (signature == truth)) {
        find("a signature other than the true one holds");
    }
    if (holds) {
        signedManifest(manifest, stored);
    }
    return 0;
}
