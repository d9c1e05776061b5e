/*
 * Serializes texts in two forms: a binary table with header, directory and text area, and C++
 * source lines for a string list. The table is built in one walk that fills directory and text
 * area side by side and joins them at the end.
 */
#include "StringTableWriter.h"

#include <QStringView>
#include <QtEndian>

#include <cstdio>
#include <stdexcept>

namespace korvalen {

namespace {

// Writes sizeof(T) bytes, so the type chosen by the caller fixes the width of the field.
template <typename T>
void appendLe(QByteArray& out, T value) {
    char bytes[sizeof(T)];
    qToLittleEndian(value, bytes);
    out.append(bytes, sizeof(T));
}

// One code point inside a u"" literal. Octal escapes (at most three digits) for the control
// characters, for which a universal character name may be refused.
void appendEscaped(QByteArray& out, uint c) {
    char escape[16];
    if (c == '"' || c == '\\') {
        out.append('\\').append(static_cast<char>(c));
        return;
    }
    if (c >= 0x20 && c < 0x7f) {
        out.append(static_cast<char>(c));
        return;
    }
    // Padded to three digits, the most an octal escape takes, so a digit that follows in the text
    // is not absorbed: a newline before "7" becomes \0127.
    if (c < 0x20 || c == 0x7f) {
        std::snprintf(escape, sizeof escape, "\\%03o", c);
    } else if (c <= 0xffff) {
        std::snprintf(escape, sizeof escape, "\\u%04X", c);
    } else {
        std::snprintf(escape, sizeof escape, "\\U%08X", c);
    }
    out.append(escape);
}

}  // namespace

QByteArray writeTextListElements(const std::vector<QString>& texts) {
    QByteArray out;
    for (const QString& text : texts) {
        out.append("QStringLiteral(u\"");
        // Works on code points, so a surrogate pair becomes one \U escape.
        for (const uint c : QStringView(text).toUcs4()) {
            appendEscaped(out, c);
        }
        out.append("\"),\n");
    }
    return out;
}

QByteArray writeStringTable(const std::map<quint16, QString>& entries, const SettingsKey& key) {
    // The count field has 16 bits; 65536 entries would be stored as 0.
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
    // Counts UTF-16 units, not bytes: "ab" then "c" get offsets 0 and 2. The map's order keeps the
    // ids ascending.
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
