/*
 * Builds an image pack in memory: the pictures back to back, then one 12-byte record for each,
 * then the scrambling and the digest that TPngPack checks on loading.
 */
#include "skin/PackWriter.h"
#include "skin/PngPack.h"

#include <QtEndian>

#include <limits>
#include <string>

#include "platform/Digest.h"

namespace korvalen {

namespace {

void appendInt32(QByteArray& out, std::int32_t value) {
    char bytes[4];
    qToLittleEndian(value, bytes);
    out.append(bytes, 4);
}

}  // namespace

// The digest is taken from the plain payload, before the XOR, because the loader unscrambles first
// and then compares.
QByteArray scramblePayload(const QByteArray& payload) {
    const QByteArray digest = Digest::of(Digest::Algorithm::Sha1, payload);
    QByteArray out = payload;
    char* p = out.data();
    for (qsizetype i = 0; i < out.size(); ++i) {
        p[i] = static_cast<char>(p[i] ^ digest[i % digest.size()]);
    }
    out.append(digest);
    return out;
}

QByteArray buildPackResource(const std::vector<PackPicture>& pictures) {
    if (pictures.empty()) {
        throw PackError("an image pack needs at least one picture");
    }
    QByteArray payload;
    QByteArray directory;
    for (const PackPicture& picture : pictures) {
        // An empty first picture would put the second at offset 0 as well, and the loader, walking
        // backwards, would stop there and miss the first.
        if (picture.png.isEmpty()) {
            throw PackError("empty picture " + std::to_string(picture.id));
        }
        // Offsets and the loader's seek are 32-bit.
        if (payload.size() + picture.png.size() > std::numeric_limits<std::int32_t>::max()) {
            throw PackError("image pack larger than 2 GiB");
        }
        // Field order must match readRecord: id, length, offset. Pictures of 100 and 50 bytes get
        // offsets 0 and 100; with 24 bytes of directory the payload is 174 bytes and the resource
        // 194.
        appendInt32(directory, picture.id);
        appendInt32(directory, static_cast<std::int32_t>(picture.png.size()));
        appendInt32(directory, static_cast<std::int32_t>(payload.size()));
        payload.append(picture.png);
    }
    payload.append(directory);
    return scramblePayload(payload);
}

}  // namespace korvalen
