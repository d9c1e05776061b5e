// The operator's Ed25519 key that signs files.xml: read from a PEM file (PKCS#8, as
// `openssl genpkey -algorithm ed25519` writes it), or made anew as a pair of files.
//
// A signature is the 64 raw bytes of Ed25519 (RFC 8032, no pre-hash) over the exact bytes of
// files.xml; a public key is given to a launcher's build as its 32 raw bytes in 64 lower-case
// hexadecimal digits.
//
// Thread contract: a SigningKey is used by one thread at a time.
#pragma once

#include <QByteArray>
#include <QString>

#include <memory>
#include <stdexcept>

struct evp_pkey_st;

namespace korvalen {

class KeyError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class SigningKey {
public:
    // Throws KeyError when the file cannot be read or holds anything but an unencrypted Ed25519
    // private key.
    static SigningKey load(const QString& path);

    // Writes a new private key to path (mode 0600) and its public key to path + ".pub" (PEM), and
    // returns the public key in hexadecimal. Refuses, writing nothing, when either file exists.
    // Throws KeyError.
    static QString generate(const QString& path);

    SigningKey(SigningKey&&) noexcept;
    SigningKey& operator=(SigningKey&&) noexcept;
    ~SigningKey();

    // 64 bytes. Throws KeyError.
    QByteArray sign(const QByteArray& message) const;
    // 64 lower-case hexadecimal digits.
    QString publicKeyHex() const;

private:
    struct Free {
        void operator()(evp_pkey_st* key) const;
    };
    explicit SigningKey(std::unique_ptr<evp_pkey_st, Free> key);

    std::unique_ptr<evp_pkey_st, Free> key_;
};

}  // namespace korvalen
