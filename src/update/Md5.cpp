/*
 * Computes an MD5 through an OpenSSL digest context that the constructor starts, add feeds piece
 * by piece and hex finishes; a step that fails throws std::runtime_error.
 */
#include "Md5.h"

#include <QByteArray>

#include <openssl/evp.h>

#include <stdexcept>

namespace korvalen {

void Md5::Free::operator()(evp_md_ctx_st* context) const {
    EVP_MD_CTX_free(context);
}

Md5::Md5() : context_(EVP_MD_CTX_new()) {
    // The null test comes first, so a failed allocation never reaches the initialisation.
    if (!context_ || EVP_DigestInit_ex(context_.get(), EVP_md5(), nullptr) != 1) {
        throw std::runtime_error("MD5 is not available");
    }
}

Md5::~Md5() = default;

void Md5::add(const void* data, std::size_t length) {
    if (EVP_DigestUpdate(context_.get(), data, length) != 1) {
        throw std::runtime_error("MD5 failed");
    }
}

QString Md5::hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context_.get(), digest, &length) != 1) {
        throw std::runtime_error("MD5 failed");
    }
    // MD5 yields 16 bytes, hence 32 digits.
    return QString::fromLatin1(
        QByteArray(reinterpret_cast<const char*>(digest), int(length)).toHex().toUpper());
}

}  // namespace korvalen
