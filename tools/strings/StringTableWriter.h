// The launcher's string table as korvalen-strings writes it and StringTable (src/window) reads it,
// and the text list the tool writes for code that has no string table.
//
// Blob layout, every number little-endian:
//
//   offset    size  field
//   0         4     magic "KVST"
//   4         2     format version, 1
//   6         2     entry count n
//   8         20    the settings key: ten 16-bit words
//   28        12n   directory, one record per entry, ids strictly ascending:
//                     u32 id (below 65536), u32 offset, u32 length
//                   offset and length count UTF-16 code units from the start of the text area
//   28 + 12n  ...   text area: the entries' UTF-16 code units, back to back, nothing else
//
// An entry may be empty; an id without a record is a missing entry. Scrambled entries are stored
// as scrambled; the table does not mark them, the reader knows its own.
#pragma once

#include <QByteArray>
#include <QString>

#include <map>
#include <vector>

#include "window/SettingsKey.h"

namespace korvalen {

QByteArray writeStringTable(const std::map<quint16, QString>& entries, const SettingsKey& key);

// C++ source text: the elements of a QStringList initializer, one QStringLiteral per text and
// line, in order, for a file that includes it between the braces. Every character outside
// printable ASCII is escaped, so the texts arrive as they are whatever the compiler's source
// character set.
QByteArray writeTextListElements(const std::vector<QString>& texts);

}  // namespace korvalen
