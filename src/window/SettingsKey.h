// The key that hides four of the built-in settings from a casual look at the executable, and the
// one operation that both hides and reveals them: code unit i of a text XOR key word i mod 10,
// counting from 0 in every text. It is its own inverse, so the build tool that stores the texts
// and the launcher that reads them share it.
//
// Thread contract: plain values and a pure function; safe anywhere.
#pragma once

#include <QString>
#include <QStringList>

#include <array>
#include <stdexcept>

namespace korvalen {

using SettingsKey = std::array<quint16, 10>;

inline QString scrambleSettingText(QString text, const SettingsKey& key) {
    for (qsizetype i = 0; i < text.size(); ++i) {
        text[i] = QChar(static_cast<char16_t>(text[i].unicode() ^ key[static_cast<std::size_t>(i % 10)]));
    }
    return text;
}

// Ten words separated by commas, each decimal or 0x-hexadecimal, as the build's setting holds them.
// A word of 0 would leave every tenth code unit in the clear, so it is refused.
inline SettingsKey parseSettingsKey(const QString& words) {
    const QStringList parts = words.split(QLatin1Char(','));
    if (parts.size() != 10) {
        throw std::invalid_argument("the settings key has ten 16-bit words separated by commas");
    }
    SettingsKey key{};
    for (std::size_t i = 0; i < key.size(); ++i) {
        const QString part = parts[static_cast<qsizetype>(i)].trimmed();
        const bool hex = part.startsWith(QLatin1String("0x"), Qt::CaseInsensitive);
        bool ok = false;
        const uint word = hex ? part.mid(2).toUInt(&ok, 16) : part.toUInt(&ok, 10);
        if (!ok || word > 0xffff) {
            throw std::invalid_argument("a word of the settings key is not a 16-bit number: " +
                                        part.toStdString());
        }
        if (word == 0) {
            throw std::invalid_argument("a word of the settings key is 0 and would hide nothing");
        }
        key[i] = static_cast<quint16>(word);
    }
    return key;
}

}  // namespace korvalen
