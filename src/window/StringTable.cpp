/*
 * Turns a little-endian binary blob into a map from id to text plus the settings key, refusing the
 * whole blob at the first inconsistency. Header, directory and text area follow one another, and
 * sizes are checked before anything behind them is read. The built-in table goes through the same
 * parser on first use, and loadString looks its ids up there. Texts come out as stored:
 * unscrambling them with the key is left to the caller.
 */
#include "window/StringTable.h"

#include <QFile>
#include <QtEndian>

#include <stdexcept>
#include <string>
#include <vector>

namespace korvalen {

namespace {

constexpr char kMagic[4] = {'K', 'V', 'S', 'T'};
constexpr quint16 kVersion = 1;
constexpr qsizetype kHeaderSize = 28;
constexpr qsizetype kRecordSize = 12;
const QString kResourcePath = QStringLiteral(":/strings/table");

[[noreturn]] void broken(const std::string& why) {
    throw std::runtime_error("string table: " + why);
}

// Reads little-endian numbers from a copy of the blob; the table is a few kilobytes.
class Bytes {
public:
    // readLe checks no bounds, so fromBlob must prove the size before it reads.
    explicit Bytes(const QByteArray& blob) : bytes_(blob.begin(), blob.end()) {}
    qsizetype size() const { return static_cast<qsizetype>(bytes_.size()); }
    template <typename T>
    T readLe(qsizetype at) const {
        return qFromLittleEndian<T>(bytes_.data() + at);
    }

private:
    std::vector<char> bytes_;
};

}  // namespace

StringTable::StringTable(std::map<quint16, QString> entries, const SettingsKey& key)
    : entries_(std::move(entries)), key_(key) {}

StringTable StringTable::fromBlob(const QByteArray& source) {
    const Bytes blob(source);
    if (blob.size() < kHeaderSize || !source.startsWith(QByteArray::fromRawData(kMagic, 4))) {
        broken("no table header");
    }
    if (blob.readLe<quint16>(4) != kVersion) {
        broken("unknown version " + std::to_string(blob.readLe<quint16>(4)));
    }
    const qsizetype count = blob.readLe<quint16>(6);
    SettingsKey key{};
    for (std::size_t i = 0; i < key.size(); ++i) {
        key[i] = blob.readLe<quint16>(8 + 2 * static_cast<qsizetype>(i));
    }
    // With 2 entries the texts start at 28 + 2 * 12 = 52, so a 60-byte blob holds 4 code units.
    const qsizetype textStart = kHeaderSize + count * kRecordSize;
    if (blob.size() < textStart || (blob.size() - textStart) % 2 != 0) {
        broken("the directory or the text area is cut short");
    }
    const qsizetype textUnits = (blob.size() - textStart) / 2;
    std::map<quint16, QString> entries;
    // Starting at -1 lets id 0 come first; strictly rising ids also rule out duplicates, which
    // emplace would silently drop.
    qint64 previousId = -1;
    for (qsizetype n = 0; n < count; ++n) {
        const qsizetype record = kHeaderSize + n * kRecordSize;
        const quint32 id = blob.readLe<quint32>(record);
        const quint32 offset = blob.readLe<quint32>(record + 4);
        const quint32 length = blob.readLe<quint32>(record + 8);
        if (id > 0xffff || qint64(id) <= previousId) {
            broken("entry ids are not ascending 16-bit numbers");
        }
        // Both numbers count code units, not bytes. Testing offset first keeps the subtraction
        // from wrapping; an empty text may sit right at the end, with offset equal to textUnits.
        if (offset > quint64(textUnits) || length > quint64(textUnits) - offset) {
            broken("entry " + std::to_string(id) + " lies outside the text area");
        }
        previousId = id;
        QString text(static_cast<qsizetype>(length), Qt::Uninitialized);
        for (qsizetype i = 0; i < text.size(); ++i) {
            text[i] = QChar(blob.readLe<quint16>(textStart + 2 * (qsizetype(offset) + i)));
        }
        entries.emplace(static_cast<quint16>(id), std::move(text));
    }
    return StringTable(std::move(entries), key);
}

const StringTable& StringTable::builtIn() {
    // A throw leaves the static uninitialised, so the next call tries again.
    static const StringTable table = [] {
        QFile file(kResourcePath);
        if (!file.open(QIODevice::ReadOnly)) {
            broken("this executable carries none");
        }
        return fromBlob(file.readAll());
    }();
    return table;
}

QString StringTable::text(quint16 id) const {
    const auto it = entries_.find(id);
    return it != entries_.end() ? it->second : QString();
}

QString loadString(quint16 id) {
    return StringTable::builtIn().text(id);
}

}  // namespace korvalen
