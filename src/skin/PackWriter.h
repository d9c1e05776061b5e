// The inverse of TPngPack::Load: lays pictures and their directory out as a plain payload, then
// scrambles it with its own SHA-1 digest and appends the digest.
#pragma once

#include <QByteArray>

#include <cstdint>
#include <vector>

namespace korvalen {

struct PackPicture {
    std::int32_t id;
    QByteArray png;  // one complete PNG file
};

// Pictures are stored in the given order, the first at payload offset 0; the directory lists
// them in the same order, so of two pictures with one id the later one is the one handed out.
// aux holds each picture's length in bytes. Throws PackError for no pictures, an empty picture or
// a pack beyond the loader's 32-bit offsets.
QByteArray buildPackResource(const std::vector<PackPicture>& pictures);

// Stored byte i = plain byte i XOR digest byte (i mod 20), then the 20 digest bytes.
QByteArray scramblePayload(const QByteArray& payload);

}  // namespace korvalen
