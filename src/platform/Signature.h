// Ed25519 signatures (RFC 8032, plain: no pre-hash, no context) checked on OpenSSL's EVP, and the
// public key in the form a build setting carries it.
//
// Thread contract: free of shared state; may be called from any thread at once.
#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QStringView>

#include <cstddef>
#include <optional>

namespace korvalen {

inline constexpr std::size_t kEd25519KeyBytes = 32;
inline constexpr std::size_t kEd25519SignatureBytes = 64;

// True only when signature is the 64-byte Ed25519 signature of exactly message by publicKey (32
// raw bytes). Anything else, a key or signature of another length included, is false.
bool ed25519Verify(QByteArrayView publicKey, QByteArrayView message, QByteArrayView signature);

// The 32 raw bytes spelt by 64 hexadecimal digits (either case); nullopt for anything else.
std::optional<QByteArray> ed25519KeyFromHex(QStringView hex);

}  // namespace korvalen
