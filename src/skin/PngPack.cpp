/*
 * Loads an image pack and decodes single pictures from it on demand. Load() fetches the resource's
 * bytes, and LoadStored() unscrambles them into the stream's buffer, checks the digest and
 * rebuilds the directory. GetImage() then looks an id up in that directory and reads the PNG from
 * the same buffer, so stream and entries must always belong to the same pack.
 */
#include "skin/PngPack.h"

#include <QFile>
#include <QImageReader>
#include <QtEndian>

#include <cstring>
#include <string>

#include "platform/Digest.h"
#include "skin/Rcdata.h"
#include "skin/SkinLog.h"

namespace korvalen {

namespace {

constexpr qsizetype digestSize = 20;
// The walk steps by this size while readRecord reads 12 bytes, so TEntry has to stay three 32-bit
// fields without padding.
constexpr qsizetype recordSize = sizeof(TEntry);

// Decodes field by field, so neither the host's byte order nor the alignment of the address
// matters. The caller makes sure that 12 bytes are there.
TEntry readRecord(const char* at) {
    TEntry e;
    e.id = qFromLittleEndian<std::int32_t>(at);
    e.aux = qFromLittleEndian<std::int32_t>(at + 4);
    e.offset = qFromLittleEndian<std::int32_t>(at + 8);
    return e;
}

}  // namespace

// The stream is opened once here and stays open; loading only exchanges the buffer beneath it. A
// null name gives an empty pack.
TPngPack::TPngPack(const QString& resourceName) {
    stream.open(QIODevice::ReadWrite);
    if (!resourceName.isNull()) {
        Load(resourceName);
    }
}

TPngPack::~TPngPack() = default;

void TPngPack::Load(const QString& resourceName) {
    if (resourceName.isNull()) {
        // A null name keeps whatever pack is loaded, whereas a resource that cannot be opened
        // empties it.
        return;
    }
    const QString path = rcdataPath(resourceName);
    QFile resource(path);
    if (!resource.open(QIODevice::ReadOnly)) {
        stream.buffer().clear();
        entries.clear();
        throw PackLoadError(QStringLiteral("image pack %1: no such resource").arg(path).toStdString());
    }
    LoadStored(resource.readAll(), path);
}

void TPngPack::LoadStored(const QByteArray& stored, const QString& source) {
    stream.buffer().clear();
    stream.seek(0);
    entries.clear();

    // A failure leaves the pack as empty as it was made above, not holding half a directory.
    const auto failLoad = [&](const QString& why) {
        stream.buffer().clear();
        entries.clear();
        return PackLoadError(QStringLiteral("image pack %1: %2").arg(source, why).toStdString());
    };
    if (stored.size() < digestSize) {
        throw failLoad(QStringLiteral("%1 bytes, shorter than its digest").arg(stored.size()));
    }

    const qsizetype n = stored.size() - digestSize;
    // Points into stored, not into the payload, so the key bytes stay unchanged while the payload
    // is decoded in place.
    const char* trailer = stored.constData() + n;
    QByteArray& payload = stream.buffer();
    payload = stored.left(n);
    char* p = payload.data();
    for (qsizetype i = 0; i < n; ++i) {
        p[i] = static_cast<char>(p[i] ^ trailer[i % digestSize]);
    }
    const QByteArray digest = Digest::of(Digest::Algorithm::Sha1, payload);
    if (std::memcmp(digest.constData(), trailer, digestSize) != 0) {
        throw failLoad(QStringLiteral("the digest does not match the content"));
    }

    // The directory has no count: it is read backwards from the end of the payload up to the
    // record whose offset is 0. A walk that would leave the payload, or a record pointing
    // outside it, can only come from a broken pack and fails like a bad digest.
    qsizetype at = n - recordSize;
    // With a payload of 174 bytes holding two pictures, the walk reads the record at 162 (offset
    // 100), then the one at 150 (offset 0), and stops. A payload shorter than one record starts
    // below 0 and fails at once.
    for (;;) {
        if (at < 0) {
            throw failLoad(QStringLiteral("the directory has no record of offset 0"));
        }
        const TEntry e = readRecord(payload.constData() + at);
        if (e.offset < 0 || e.offset >= n) {
            throw failLoad(QStringLiteral("picture %1 lies at offset %2, outside the payload of %3 bytes")
                               .arg(e.id)
                               .arg(e.offset)
                               .arg(n));
        }
        // Entries end up in reverse directory order, which is why GetImage finds the last record
        // of a repeated id first.
        entries.push_back(e);
        if (e.offset == 0) {
            break;
        }
        at -= recordSize;
    }
    qCDebug(lcSkin) << "image pack" << source << "holds" << entries.size() << "pictures in" << n << "bytes";
}

// Moves the shared stream's position, so calls on one pack must not overlap.
void TPngPack::GetImage(std::int32_t id, QImage& image) {
    for (const TEntry& e : entries) {
        if (e.id != id) {
            continue;
        }
        // No length is needed to read the picture, since a PNG marks its own end.
        stream.seek(e.offset);
        QImageReader reader(&stream, "png");
        // Decoded into a local first, so the caller's image is untouched when reading fails.
        QImage picture;
        if (!reader.read(&picture)) {
            throw PackError("Invalid PNG picture " + std::to_string(id) + ": " +
                            reader.errorString().toStdString());
        }
        image = std::move(picture);
        return;
    }
    throw PackError("No such image!");
}

}  // namespace korvalen
