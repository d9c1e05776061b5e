// The launcher's string table: numbered UTF-16 texts and the settings key, as korvalen-strings
// builds them into the executable (the blob's layout is described in tools/strings/StringTableWriter.h).
//
// Thread contract: a StringTable is immutable after construction and safe to read from any
// thread; builtIn() parses the embedded table once, thread-safely.
#pragma once

#include <QByteArray>
#include <QString>

#include <map>

#include "window/SettingsKey.h"

namespace korvalen {

class StringTable {
public:
    StringTable(std::map<quint16, QString> entries, const SettingsKey& key);

    // Throws std::runtime_error when the blob is not a whole, well-formed table.
    static StringTable fromBlob(const QByteArray& blob);
    // The table embedded in this executable. Throws std::runtime_error when there is none.
    static const StringTable& builtIn();

    bool contains(quint16 id) const { return entries_.count(id) != 0; }
    // An entry that does not exist reads as empty text.
    QString text(quint16 id) const;
    const SettingsKey& settingsKey() const { return key_; }

private:
    std::map<quint16, QString> entries_;
    SettingsKey key_;
};

// Entry id of the built-in table; empty when there is no such entry.
QString loadString(quint16 id);

}  // namespace korvalen
