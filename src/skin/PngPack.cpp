#include "skin/PngPack.h"

#include <QFile>
#include <QImageReader>
#include <QtEndian>

#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/Digest.h"
#include "skin/Rcdata.h"

namespace korvalen {

namespace {

constexpr qsizetype digestSize = 20;
constexpr qsizetype recordSize = sizeof(TEntry);

// Broken built-in data: nothing is shown, the process ends through the ordinary exit.
[[noreturn]] void failLoad() {
    std::exit(1);
}

TEntry readRecord(const char* at) {
    TEntry e;
    e.id = qFromLittleEndian<std::int32_t>(at);
    e.aux = qFromLittleEndian<std::int32_t>(at + 4);
    e.offset = qFromLittleEndian<std::int32_t>(at + 8);
    return e;
}

}  // namespace

TPngPack::TPngPack(const QString& resourceName) {
    stream.open(QIODevice::ReadWrite);
    if (!resourceName.isNull()) {
        Load(resourceName);
    }
}

TPngPack::~TPngPack() = default;

void TPngPack::Load(const QString& resourceName) {
    if (resourceName.isNull()) {
        return;
    }
    stream.buffer().clear();
    stream.seek(0);
    entries.clear();

    QFile resource(rcdataPath(resourceName));
    if (!resource.open(QIODevice::ReadOnly)) {
        failLoad();
    }
    const QByteArray stored = resource.readAll();
    resource.close();
    if (stored.size() < digestSize) {
        failLoad();
    }

    const qsizetype n = stored.size() - digestSize;
    const char* trailer = stored.constData() + n;
    QByteArray& payload = stream.buffer();
    payload = stored.left(n);
    char* p = payload.data();
    for (qsizetype i = 0; i < n; ++i) {
        p[i] = static_cast<char>(p[i] ^ trailer[i % digestSize]);
    }
    const QByteArray digest = Digest::of(Digest::Algorithm::Sha1, payload);
    if (std::memcmp(digest.constData(), trailer, digestSize) != 0) {
        failLoad();
    }

    // The directory has no count: it is read backwards from the end of the payload up to the
    // record whose offset is 0. A walk that would leave the payload, or a record pointing
    // outside it, can only come from a broken pack and ends the process like a bad digest.
    qsizetype at = n - recordSize;
    for (;;) {
        if (at < 0) {
            failLoad();
        }
        const TEntry e = readRecord(payload.constData() + at);
        if (e.offset < 0 || e.offset >= n) {
            failLoad();
        }
        entries.push_back(e);
        if (e.offset == 0) {
            break;
        }
        at -= recordSize;
    }
}

void TPngPack::GetImage(std::int32_t id, QImage& image) {
    for (const TEntry& e : entries) {
        if (e.id != id) {
            continue;
        }
        stream.seek(e.offset);
        QImageReader reader(&stream, "png");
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
