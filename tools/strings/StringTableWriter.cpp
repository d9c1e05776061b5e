#include "StringTableWriter.h"

#include <QtEndian>

#include <stdexcept>

namespace korvalen {

namespace {

template <typename T>
void appendLe(QByteArray& out, T value) {
    char bytes[sizeof(T)];
    qToLittleEndian(value, bytes);
    out.append(bytes, sizeof(T));
}

}  // namespace

QByteArray writeStringTable(const std::map<quint16, QString>& entries, const SettingsKey& key) {
    if (entries.size() > 0xffff) {
        throw std::length_error("a string table holds at most 65535 entries");
    }
    QByteArray out("KVST", 4);
    appendLe<quint16>(out, 1);
    appendLe<quint16>(out, static_cast<quint16>(entries.size()));
    for (const quint16 word : key) {
        appendLe(out, word);
    }
    QByteArray text;
    quint64 offset = 0;
    for (const auto& [id, value] : entries) {
        if (offset + quint64(value.size()) > 0xffffffffu) {
            throw std::length_error("the string table's texts are too long");
        }
        appendLe<quint32>(out, id);
        appendLe<quint32>(out, static_cast<quint32>(offset));
        appendLe<quint32>(out, static_cast<quint32>(value.size()));
        for (const QChar c : value) {
            appendLe<quint16>(text, c.unicode());
        }
        offset += quint64(value.size());
    }
    return out + text;
}

}  // namespace korvalen
