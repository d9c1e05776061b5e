// The settings as start-up loads them from a string table: flags, missing entries, where data.dat
// is looked for, and the unscrambling.
#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "window/LoadSettings.h"
#include "window/Settings.h"
#include "window/StringIds.h"

namespace korvalen {
namespace {

const SettingsKey kKey = {0x0001, 0x0020, 0x0300, 0x4000, 0x0005, 0x0060, 0x0700, 0x8000, 0x0009, 0x00a0};
const QString kExeDir = QStringLiteral("/games/korvalen/");

struct Table {
    std::map<quint16, QString> entries;

    Table& plain(quint16 id, const QString& text) {
        entries[id] = text;
        return *this;
    }
    Table& scrambled(quint16 id, const QString& text) {
        entries[id] = scrambleSettingText(text, kKey);
        return *this;
    }
    StringTable build() const { return StringTable(entries, kKey); }
};

// Loads from table; records which data.dat was asked for.
struct Loaded {
    bool ok;
    QString dataFile;
};

Loaded load(const Table& table, quint64 stamp = 0) {
    processSettings() = {};
    Loaded result{false, {}};
    result.ok = LoadSettings(table.build(), kExeDir, [&](const QString& path) {
        result.dataFile = path;
        return stamp;
    });
    return result;
}

TEST(LoadSettings, FlagsAreFalseOnlyForExactlyZero) {
    struct Case {
        std::optional<QString> text;  // nullopt: no such entry
        bool flag;
    };
    const std::vector<Case> cases = {
        {QStringLiteral("0"), false},
        {QStringLiteral("1"), true},
        {QStringLiteral("00"), true},
        {QStringLiteral(" 0"), true},
        {QStringLiteral("0 "), true},
        {QStringLiteral("false"), true},
        {QStringLiteral("\u0660"), true},  // an Arabic-Indic zero is not "0"
        {QString(), true},
        {std::nullopt, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text ? c.text->toStdString() : std::string("(missing)"));
        Table table;
        if (c.text) {
            table.plain(stringId::noShortcut, *c.text).plain(stringId::backup, *c.text);
        }
        ASSERT_TRUE(load(table).ok);
        EXPECT_EQ(processSettings().noShortcut, c.flag);
        EXPECT_EQ(processSettings().backup, c.flag);
    }
    // Each flag reads its own entry.
    ASSERT_TRUE(load(Table().plain(stringId::noShortcut, QStringLiteral("0"))).ok);
    EXPECT_FALSE(processSettings().noShortcut);
    EXPECT_TRUE(processSettings().backup);
}

TEST(LoadSettings, FillsTheProcessWideStateAndLooksForDataDatInTheGamesFolder) {
    struct Case {
        QString gameExe;
        QString dataFile;
    };
    const std::vector<Case> cases = {
        {QStringLiteral("game.sh"), kExeDir + QStringLiteral("data.dat")},
        {QStringLiteral("bin/game"), kExeDir + QStringLiteral("bin/data.dat")},
        {QStringLiteral("bin\\x64\\game.exe"), kExeDir + QStringLiteral("bin/x64/data.dat")},
        {QString(), kExeDir + QStringLiteral("data.dat")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.gameExe.toStdString());
        const Table table =
            Table()
                .scrambled(stringId::spare, QStringLiteral("spare text"))
                .scrambled(stringId::baseUrl, QStringLiteral("https://patch.example.net/client/"))
                .scrambled(stringId::shortcutName, QStringLiteral("Korvalen Online"))
                .scrambled(stringId::gameExe, c.gameExe)
                .plain(stringId::noShortcut, QStringLiteral("0"))
                .plain(stringId::backup, QStringLiteral("1"));
        const Loaded loaded = load(table, 0x0807060504030201u);
        ASSERT_TRUE(loaded.ok);
        EXPECT_EQ(loaded.dataFile, c.dataFile);
        const ProcessSettings& s = processSettings();
        EXPECT_EQ(s.spare, QStringLiteral("spare text"));
        EXPECT_EQ(s.baseUrl, QStringLiteral("https://patch.example.net/client/"));
        EXPECT_EQ(s.shortcutName, QStringLiteral("Korvalen Online"));
        EXPECT_EQ(s.gameExe, c.gameExe);
        EXPECT_FALSE(s.noShortcut);
        EXPECT_TRUE(s.backup);
        EXPECT_EQ(s.lastStamp, 0x0807060504030201u);
    }
}

TEST(LoadSettings, AnEmptyTableLoadsEmptyTexts) {
    ASSERT_TRUE(load(Table()).ok);
    const ProcessSettings& s = processSettings();
    EXPECT_TRUE(s.spare.isEmpty() && s.baseUrl.isEmpty() && s.shortcutName.isEmpty() && s.gameExe.isEmpty());
    EXPECT_EQ(s.lastStamp, 0u);
}

TEST(LoadSettings, AnUnreadableDataFileFailsTheLoad) {
    const auto unreadable = [](const QString&) -> quint64 { throw std::runtime_error("permission denied"); };
    EXPECT_FALSE(LoadSettings(Table().build(), kExeDir, unreadable));
    const auto odd = [](const QString&) -> quint64 { throw 42; };
    EXPECT_FALSE(LoadSettings(Table().build(), kExeDir, odd));
}

TEST(Settings, ConstructorUnscramblesEachTextFromIndexZero) {
    // Key words with one bit pattern each, so a word used at the wrong place shows.
    const SettingsKey key = {0x0100, 0x0200, 0x0400, 0x0800, 0x1000, 0x2000, 0x4000, 0x8000, 0x0101, 0x0202};
    const QString plain25 = QStringLiteral("abcdefghijklmnopqrstuvwxy");
    ASSERT_EQ(plain25.size(), 25);
    QString stored25 = plain25;
    for (qsizetype i = 0; i < stored25.size(); ++i) {
        const int word = static_cast<int>(i < 10 ? i : i < 20 ? i - 10 : i - 20);  // 0..9, 0..9, 0..4
        stored25[i] =
            QChar(static_cast<char16_t>(plain25[i].unicode() ^ key[static_cast<std::size_t>(word)]));
    }
    const QChar units3[] = {QChar(u'x' ^ 0x0100), QChar(u'y' ^ 0x0200), QChar(u'z' ^ 0x0400)};
    const QString stored3(units3, 3);

    const Settings settings(stored3, stored25, QString(), stored3, true, false, 7, key);
    EXPECT_EQ(settings.spare, QStringLiteral("xyz"));
    EXPECT_EQ(settings.baseUrl, plain25);
    EXPECT_EQ(settings.shortcutName, QString());
    EXPECT_EQ(settings.gameExe, QStringLiteral("xyz"));
    EXPECT_TRUE(settings.noShortcut);
    EXPECT_FALSE(settings.backup);
    EXPECT_EQ(settings.lastStamp, 7u);
}

TEST(SettingsKey, ParsesTenNonZeroWords) {
    EXPECT_EQ(parseSettingsKey(QStringLiteral("1,2,3,4,5,6,7,8,9,0xFFFF")),
              (SettingsKey{1, 2, 3, 4, 5, 6, 7, 8, 9, 0xffff}));
    EXPECT_EQ(parseSettingsKey(QStringLiteral(" 010, 0x10,1,1,1,1,1,1,1,1"))[0], 10);  // never octal
    for (const char* bad : {"1,2,3,4,5,6,7,8,9", "1,2,3,4,5,6,7,8,9,10,11", "1,2,3,4,5,6,7,8,9,0",
                            "1,2,3,4,5,6,7,8,9,0x10000", "1,2,3,4,5,6,7,8,9,x", "1,2,3,4,5,6,7,8,9,-1"}) {
        EXPECT_THROW(parseSettingsKey(QString::fromLatin1(bad)), std::invalid_argument) << bad;
    }
}

}  // namespace
}  // namespace korvalen
