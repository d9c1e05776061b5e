/*
 * Streams bytes through one OpenSSL digest context that the constructor starts, add() feeds and
 * hex() finishes; a failed library call becomes a std::runtime_error.
 */
#include "Sha256.h"

#include <QByteArray>

#include <openssl/evp.h>

#include <stdexcept>

namespace korvalen {

void Sha256::Free::operator()(evp_md_ctx_st* context) const {
    EVP_MD_CTX_free(context);
}

Sha256::Sha256() : context_(EVP_MD_CTX_new()) {
    if (!context_ || EVP_DigestInit_ex(context_.get(), EVP_sha256(), nullptr) != 1) {
        throw std::runtime_error("SHA-256 is not available");
    }
}

Sha256::~Sha256() = default;

void Sha256::add(const void* data, std::size_t length) {
    if (EVP_DigestUpdate(context_.get(), data, length) != 1) {
        throw std::runtime_error("SHA-256 failed");
    }
}

QString Sha256::hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context_.get(), digest, &length) != 1) {
        throw std::runtime_error("SHA-256 failed");
    }
    // The length reported bounds the copy, not the buffer's size: SHA-256 fills 32 bytes, which
    // give 64 digits.
    return QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(digest), int(length)).toHex());
}

}  // namespace korvalen
