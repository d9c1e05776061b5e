// The image pack over arbitrary bytes, twice: the bytes as the stored resource (where nearly
// everything ends at the digest), and the bytes as the plain payload, scrambled and given a
// trailer that holds, so that the directory walk and the picture decoding see every input. Load
// reads or raises PackLoadError, GetImage hands out a picture or raises PackError; a loaded
// directory that breaks the pack's own rules, a crash or a sanitizer report is a find.
#include <QByteArray>
#include <QImage>
#include <QString>
#include <QtGlobal>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>

#include "skin/PackWriter.h"
#include "skin/PngPack.h"

namespace {

// Every picture of a pack is decoded; a handful of distinct identifiers shows every road, and a
// directory of thousands of records pointing at one large picture would only repeat it.
constexpr std::size_t kMostPictures = 8;

void load(korvalen::TPngPack& pack, const QByteArray& stored) {
    try {
        pack.LoadStored(stored, QStringLiteral("fuzz"));
    } catch (const korvalen::PackLoadError&) {
        if (!pack.Entries().empty()) {
            std::fprintf(stderr, "a failed load left %zu records\n", pack.Entries().size());
            std::abort();
        }
        return;
    }
    const auto& entries = pack.Entries();
    const qsizetype payload = stored.size() - 20;
    if (entries.empty() || entries.back().offset != 0 ||
        static_cast<qsizetype>(entries.size()) * 12 > payload) {
        std::fprintf(stderr, "a loaded directory of %zu records breaks the pack's rules\n", entries.size());
        std::abort();
    }
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (entries[i].offset < 0 || entries[i].offset >= payload ||
            (entries[i].offset == 0) != (i + 1 == entries.size())) {
            std::fprintf(stderr, "record %zu lies at offset %d\n", i, entries[i].offset);
            std::abort();
        }
    }
    std::set<std::int32_t> ids;
    for (const korvalen::TEntry& e : entries) {
        ids.insert(e.id);
    }
    std::size_t decoded = 0;
    for (const std::int32_t id : ids) {
        if (decoded++ == kMostPictures) {
            break;
        }
        QImage image;
        try {
            pack.GetImage(id, image);
        } catch (const korvalen::PackError&) {
            continue;
        }
        if (image.isNull()) {
            std::fprintf(stderr, "picture %d was handed out empty\n", id);
            std::abort();
        }
    }
    std::int32_t absent = 0;
    while (ids.count(absent) != 0) {
        ++absent;
    }
    QImage keep(1, 1, QImage::Format_ARGB32);
    try {
        pack.GetImage(absent, keep);
        std::fprintf(stderr, "identifier %d, in no record, gave a picture\n", absent);
        std::abort();
    } catch (const korvalen::PackError&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The PNG decoder warns about every broken picture. A fatal message (a failed assertion) is a
    // find and is shown.
    qInstallMessageHandler([](QtMsgType type, const QMessageLogContext&, const QString& message) {
        if (type == QtFatalMsg) {
            std::fprintf(stderr, "%s\n", qUtf8Printable(message));
        }
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const QByteArray bytes(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    static korvalen::TPngPack pack;
    load(pack, bytes);
    load(pack, korvalen::scramblePayload(bytes));
    return 0;
}
