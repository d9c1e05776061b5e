// Applying a patch of arbitrary bytes to a fixed old file: it gives a file or raises PatchError, and
// never writes more than the cap; anything else is a find. The seed corpus holds a patch of the
// reference below (tests/fuzz/corpus/patch, made with zstd --patch-from from the same bytes).
#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QString>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "platform/FilePatch.h"

namespace {

constexpr qint64 kCap = 1 << 20;

// The old file: 256 KiB of a pattern that matches itself at many distances.
QByteArray reference() {
    QByteArray bytes(256 * 1024, '\0');
    for (qsizetype i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<char>((i * 7919 + (i / 251) * 13) % 256);
    }
    return bytes;
}

QString folder() {
    static const QString path = [] {
        QByteArray name = QDir::tempPath().toLocal8Bit() + "/korvalen-patch-fuzz-XXXXXX";
        const char* made = ::mkdtemp(name.data());
        if (made == nullptr) {
            std::abort();
        }
        QFile old(QString::fromLocal8Bit(made) + QStringLiteral("/old"));
        if (!old.open(QIODevice::WriteOnly) || old.write(reference()) != 256 * 1024) {
            std::abort();
        }
        return QString::fromLocal8Bit(made);
    }();
    return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const QString dir = folder();
    {
        QFile patch(dir + QStringLiteral("/patch"));
        if (!patch.open(QIODevice::WriteOnly) ||
            patch.write(reinterpret_cast<const char*>(data), static_cast<qint64>(size)) !=
                static_cast<qint64>(size)) {
            std::abort();
        }
    }
    try {
        const qint64 made = korvalen::FilePatch::apply(
            dir + QStringLiteral("/old"), dir + QStringLiteral("/patch"), dir + QStringLiteral("/out"), kCap);
        if (made > kCap || QFileInfo(dir + QStringLiteral("/out")).size() != made) {
            std::abort();
        }
    } catch (const korvalen::PatchError&) {
    }
    return 0;
}
