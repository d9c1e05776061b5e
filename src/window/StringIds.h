// The fixed entries of the launcher's string table.
#pragma once

#include <QtGlobal>

namespace korvalen::stringId {

// Language blocks: entry b is the font entry "resource|face", b+1 to b+18 the texts.
constexpr quint16 englishBase = 0;
constexpr quint16 arabicBase = 100;
constexpr quint16 languageStep = 100;

// The six built-in settings; the four marked are stored scrambled with the settings key.
constexpr quint16 spare = 64832;         // scrambled
constexpr quint16 baseUrl = 64833;       // scrambled
constexpr quint16 shortcutName = 64834;  // scrambled
constexpr quint16 noShortcut = 64835;
constexpr quint16 backup = 64836;
constexpr quint16 gameExe = 64837;  // scrambled

// The operator's four web pages, stored plain.
constexpr quint16 websiteUrl = 64840;
constexpr quint16 forumUrl = 64841;
constexpr quint16 socialUrl = 64842;
constexpr quint16 accountUrl = 64843;

}  // namespace korvalen::stringId
