/*
 * Checks Ed25519 signatures through OpenSSL's EVP calls and turns a hexadecimal public key into
 * the raw bytes that check takes. Both public functions test the length of their input first and
 * report bad input through the return value, without throwing.
 */
#include "platform/Signature.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <algorithm>
#include <memory>

namespace korvalen {

namespace {

struct KeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct ContextFree {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

const unsigned char* bytesOf(QByteArrayView view) {
    return reinterpret_cast<const unsigned char*>(view.data());
}

bool isHexDigit(QChar c) {
    const char16_t u = c.unicode();
    return (u >= u'0' && u <= u'9') || (u >= u'a' && u <= u'f') || (u >= u'A' && u <= u'F');
}

}  // namespace

// The lengths are tested first because OpenSSL is then given the constant sizes, not those of the
// views: a shorter view would be read past its end.
bool ed25519Verify(QByteArrayView publicKey, QByteArrayView message, QByteArrayView signature) {
    if (static_cast<std::size_t>(publicKey.size()) != kEd25519KeyBytes ||
        static_cast<std::size_t>(signature.size()) != kEd25519SignatureBytes) {
        return false;
    }
    // Null when OpenSSL takes no key from these bytes; the && chain below then ends in false
    // before the key is used.
    const std::unique_ptr<EVP_PKEY, KeyFree> key(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, bytesOf(publicKey), kEd25519KeyBytes));
    // EVP_DigestVerify returns 0 for a mismatch and may return a negative value for other errors,
    // so only a comparison with 1 counts as success.
    const std::unique_ptr<EVP_MD_CTX, ContextFree> context(EVP_MD_CTX_new());
    // Ed25519 hashes the message itself, so no digest is named.
    const bool holds = key && context &&
                       EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
                       EVP_DigestVerify(context.get(), bytesOf(signature), kEd25519SignatureBytes,
                                        bytesOf(message), static_cast<std::size_t>(message.size())) == 1;
    // A failed check leaves its reason queued on this thread; nobody else is to read it.
    ERR_clear_error();
    return holds;
}

// The digits are checked here because QByteArray::fromHex skips characters that are not
// hexadecimal and would return a shorter key instead of failing.
std::optional<QByteArray> ed25519KeyFromHex(QStringView hex) {
    if (static_cast<std::size_t>(hex.size()) != 2 * kEd25519KeyBytes ||
        !std::all_of(hex.begin(), hex.end(), isHexDigit)) {
        return std::nullopt;
    }
    return QByteArray::fromHex(hex.toLatin1());
}

}  // namespace korvalen
