// The string table as the build embeds it, read back in this test and in the probe, which loads
// its settings as start-up does: every text byte for byte, the settings unscrambled, and the
// plain settings nowhere in the probe's file.
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtEndian>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <vector>

#include "window/LoadSettings.h"
#include "window/StringIds.h"
#include "window/StringTable.h"

namespace korvalen {
namespace {

// Tests the string table from two sides. The first two tests read it in this process through
// loadString and StringTable::builtIn(). The other two take the probe executable, first as a block
// of bytes to search and then as a program run from temporary game folders with different contents
// at bin/data.dat. The PROBE_ macros carry the plain settings and tie the tests together: they are
// scrambled to compare with the table, searched for in the probe's file and expected in its
// output.
TEST(BuiltInTable, HoldsBothLanguageBlocksExactly) {
    const std::vector<const char*> english = {"TrajanPro|Trajan Pro",
                                              "Checking files",
                                              "Checking %s",
                                              "Could not update files",
                                              "Downloading %s",
                                              "Extracting %s",
                                              "You may start the game",
                                              "All files are up to date",
                                              "Downloading updates list",
                                              "Update Failed",
                                              "Loading...",
                                              "Backup files before update",
                                              "Game settings",
                                              "Resolution",
                                              "Refresh rate",
                                              "Color quality",
                                              "Low detail",
                                              "Full Screen",
                                              "Loot"};
    const std::vector<const char*> arabic = {"Neckar|Neckar",
                                             "فحص الملفات",
                                             "جاري التحقق %s",
                                             "لم يتم تحديث الملفات",
                                             "تحميل %s",
                                             "إستخراج %s",
                                             "يمكنك أن تبدأ اللعبة",
                                             "جميع الملفات محدثة",
                                             "تحميل قائمة التحديثات",
                                             "فشل التحديث",
                                             "جاري التحميل...",
                                             "إنشاء نسخة إحتياطية قبل التحديث",
                                             "إعـدادات اللعبة",
                                             "دقة شاشة",
                                             "معدل المسح",
                                             "جودة الألوان",
                                             "تفاصيل منخفضة",
                                             "شاشة كاملة",
                                             "الإلتقاط"};
    // The loop below indexes both lists up to 18 without a bounds check, so a short list has to
    // stop the test here. A forgotten comma would join two neighbouring literals into one and give
    // 18 entries.
    ASSERT_EQ(english.size(), 19u);
    ASSERT_EQ(arabic.size(), 19u);
    for (quint16 n = 0; n < 19; ++n) {
        // The number after << only labels a failure. It is n for an English text and 100 + n for
        // an Arabic one, since + binds tighter than <<, so text 5 is reported as 5 or 105.
        EXPECT_EQ(loadString(stringId::englishBase + n), QString::fromUtf8(english[n])) << n;
        // Compared as UTF-8 bytes: no normalisation, no mark, no blank may creep in.
        EXPECT_EQ(loadString(stringId::arabicBase + n).toUtf8(), QByteArray(arabic[n])) << 100 + n;
    }
    // Each block ends after its 18 texts, and there is no third language.
    for (const quint16 id : {19, 99, 119, 200}) {
        // A missing id and an entry with an empty text both load as an empty string, so contains()
        // is needed to tell them apart.
        EXPECT_FALSE(StringTable::builtIn().contains(id)) << id;
        EXPECT_EQ(loadString(id), QString()) << id;
    }
}

TEST(BuiltInTable, StoresFourSettingsScrambledAndTheRestPlain) {
    const StringTable& table = StringTable::builtIn();
    const SettingsKey& key = table.settingsKey();
    // The expected texts below are scrambled with the key the table itself reports. Without this
    // comparison a table with another key, and texts scrambled to match it, would pass as well.
    EXPECT_EQ(key,
              (SettingsKey{0x0101, 0x2a2a, 0x3c3c, 0x4d4d, 0x5e5e, 0x6f6f, 0x7070, 0x8181, 0x9292, 0xa3a3}));
    const std::map<quint16, const char*> scrambled = {{stringId::spare, PROBE_SPARE},
                                                      {stringId::baseUrl, PROBE_BASE_URL},
                                                      {stringId::shortcutName, PROBE_SHORTCUT},
                                                      {stringId::gameExe, PROBE_GAME_EXE}};
    for (const auto& [id, plain] : scrambled) {
        // loadString hands out the stored text without unscrambling it, so the plain value is
        // scrambled with the same key and the two scrambled forms are compared.
        EXPECT_EQ(loadString(id), scrambleSettingText(QString::fromUtf8(plain), key)) << id;
    }
    EXPECT_EQ(loadString(stringId::noShortcut), QStringLiteral("0"));
    EXPECT_EQ(loadString(stringId::backup), QStringLiteral("1"));
    EXPECT_EQ(loadString(stringId::websiteUrl), QString::fromUtf8(PROBE_WEBSITE));
    EXPECT_EQ(loadString(stringId::forumUrl), QStringLiteral("http://example.invalid/probe-forum"));
    // The opposite of the ids past the end of a block: this entry exists and its text is empty.
    // The comparison after it would also hold for a missing entry.
    EXPECT_TRUE(table.contains(stringId::socialUrl));
    EXPECT_EQ(loadString(stringId::socialUrl), QString());
    EXPECT_EQ(loadString(stringId::accountUrl), QStringLiteral("http://example.invalid/probe-account"));
}

// Gives the bytes a text has as little-endian UTF-16, whatever the byte order of the machine: "A1"
// becomes 41 00 31 00. No mark and no terminator are added, so the result can be found in the
// middle of a longer text.
QByteArray utf16le(const QString& text) {
    QByteArray bytes;
    for (const QChar c : text) {
        char unit[2];
        qToLittleEndian<quint16>(c.unicode(), unit);
        bytes.append(unit, 2);
    }
    return bytes;
}

TEST(BuiltInTable, ScrambledSettingsAppearNowhereInTheExecutable) {
    QFile probe(QStringLiteral(KORVALEN_PROBE));
    ASSERT_TRUE(probe.open(QIODevice::ReadOnly));
    const QByteArray bytes = probe.readAll();
    // A setting could lie in the file as a narrow literal or as UTF-16 text, so each one is
    // searched for in both forms.
    for (const char* plain : {PROBE_SPARE, PROBE_BASE_URL, PROBE_SHORTCUT, PROBE_GAME_EXE}) {
        const QString text = QString::fromUtf8(plain);
        EXPECT_FALSE(bytes.contains(text.toUtf8())) << plain;
        EXPECT_FALSE(bytes.contains(utf16le(text))) << plain;
    }
    // The search itself finds what the table holds in the clear.
    EXPECT_TRUE(bytes.contains(utf16le(QString::fromUtf8(PROBE_WEBSITE))));
    EXPECT_TRUE(bytes.contains(utf16le(QStringLiteral("You may start the game"))));
}

// Runs a copy of the probe in a fresh game folder for each case. The working directory is left as
// the test's own, so bin/data.dat can only be found through the executable's location.
TEST(BuiltInTable, StartUpLoadsItFromTheExecutablesFolder) {
    struct Case {
        const char* name;
        // Written to bin/data.dat; "dir" makes a folder of that name, "fifo" a FIFO (which nobody
        // writes to: a start-up that waited for a writer would never end), "link-out" a link to a
        // file outside the game folder, "link-in" one to a file in it.
        QByteArray dataDat;
        int exitCode;
        // Decimal text expected after lastStamp=, or null when the probe must print nothing.
        const char* lastStamp;
    };
    // The file's bytes form one little-endian number: 01 to 08 is 0x0807060504030201, or
    // 578437695752307201. The link-in case shows that fewer bytes will do, as the single byte 02
    // gives 2. A missing file counts as 0 and start-up goes on.
    const std::vector<Case> cases = {
        {"no data.dat", {}, 0, "0"},
        {"eight bytes", QByteArray("\x01\x02\x03\x04\x05\x06\x07\x08", 8), 0, "578437695752307201"},
        {"unreadable", "dir", 1, nullptr},
        {"a FIFO", "fifo", 1, nullptr},
        {"a link out of the game folder", "link-out", 1, nullptr},
        {"a link inside the game folder", "link-in", 0, "2"},
    };
    QTemporaryDir outside;
    const QString outsideFile = outside.filePath(QStringLiteral("stamp"));
    {
        // The block closes the file, so its bytes are written out before a probe runs. They would
        // make a usable stamp, so the exit code 1 of the link-out case comes from where the link
        // leads and not from its target's content.
        QFile file(outsideFile);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(QByteArray(8, '\x07'));
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir game;
        ASSERT_TRUE(game.isValid());
        const QString launcher = game.filePath(QStringLiteral("launcher"));
        ASSERT_TRUE(QFile::copy(QStringLiteral(KORVALEN_PROBE), launcher));
        ASSERT_TRUE(QDir(game.path()).mkdir(QStringLiteral("bin")));
        const QString dataDat = game.filePath(QStringLiteral("bin/data.dat"));
        // The marker words share the field with real content, so a case cannot ask for a file that
        // holds just the bytes of one of them. An empty array means no file at all, not an empty
        // file.
        if (c.dataDat == "dir") {
            ASSERT_TRUE(QDir().mkdir(dataDat));
        } else if (c.dataDat == "fifo") {
            ASSERT_EQ(::mkfifo(QFile::encodeName(dataDat).constData(), 0644), 0);
        } else if (c.dataDat == "link-out") {
            ASSERT_TRUE(QFile::link(outsideFile, dataDat));
        } else if (c.dataDat == "link-in") {
            QFile stamp(game.filePath(QStringLiteral("bin/stamp")));
            ASSERT_TRUE(stamp.open(QIODevice::WriteOnly));
            stamp.write("\x02");
            stamp.close();
            // A relative target is resolved from the folder that holds the link, so this one leads
            // to bin/stamp.
            ASSERT_EQ(::symlink("stamp", QFile::encodeName(dataDat).constData()), 0);
        } else if (!c.dataDat.isEmpty()) {
            QFile file(dataDat);
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            file.write(c.dataDat);
        }
        QProcess process;
        process.start(launcher, {});
        // A probe stuck on the FIFO fails here after 30 seconds instead of hanging the test run.
        ASSERT_TRUE(process.waitForFinished(30000));
        // exitCode() means something only after a normal exit, so a crash must not get as far as
        // the comparison.
        ASSERT_EQ(process.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(process.exitCode(), c.exitCode);
        const QString out = QString::fromUtf8(process.readAllStandardOutput());
        // A refused start-up must not print even part of the settings. The case ends here because
        // the expected text cannot be built from a null stamp.
        if (c.lastStamp == nullptr) {
            EXPECT_EQ(out, QString());
            continue;
        }
        // One arg() call with all the texts fills the places in a single pass, so a %2 inside a
        // setting stays as it is. Chained calls would replace it.
        const QString expected =
            QStringLiteral(
                "spare=%1\nbaseUrl=%2\nshortcutName=%3\ngameExe=%4\n"
                "noShortcut=0\nbackup=1\nlastStamp=%5\n")
                .arg(QString::fromUtf8(PROBE_SPARE), QString::fromUtf8(PROBE_BASE_URL),
                     QString::fromUtf8(PROBE_SHORTCUT), QString::fromUtf8(PROBE_GAME_EXE),
                     QString::fromLatin1(c.lastStamp));
        EXPECT_EQ(out, expected);
    }
}

}  // namespace
}  // namespace korvalen
