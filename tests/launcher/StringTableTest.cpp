// The table's blob between the build tool and the launcher: what is written reads back, a
// damaged blob is refused whole, and the tool refuses sources it cannot store faithfully. The
// tool's text list, compiled, holds its texts exactly.
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtEndian>

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "StringTableWriter.h"
#include "window/StringTable.h"

namespace korvalen {
namespace {

const SettingsKey kKey = {1, 2, 3, 4, 5, 6, 7, 8, 9, 0xffff};

TEST(StringTableBlob, ReadsBackWhatWasWritten) {
    const std::map<quint16, QString> entries = {
        {0, QStringLiteral("TrajanPro|Trajan Pro")},
        {7, QString()},
        {100, QStringLiteral("تحميل %s")},
        {101, QString::fromUtf8("\xf0\x9f\x8e\xae tab\there")},  // a surrogate pair
        {65535, QStringLiteral("last")},
    };
    const StringTable table = StringTable::fromBlob(writeStringTable(entries, kKey));
    EXPECT_EQ(table.settingsKey(), kKey);
    for (const auto& [id, text] : entries) {
        EXPECT_TRUE(table.contains(id)) << id;
        EXPECT_EQ(table.text(id), text) << id;
    }
    EXPECT_FALSE(table.contains(1));
    EXPECT_EQ(table.text(1), QString());
}

TEST(StringTableBlob, ADamagedBlobIsRefused) {
    const QByteArray good = writeStringTable(
        {{0, QStringLiteral("abc")}, {1, QStringLiteral("defg")}, {2, QStringLiteral("h")}}, kKey);
    ASSERT_NO_THROW(StringTable::fromBlob(good));
    // Cut short anywhere.
    for (qsizetype size = 0; size < good.size(); ++size) {
        EXPECT_THROW(StringTable::fromBlob(good.left(size)), std::runtime_error) << size;
    }
    struct Patch {
        const char* what;
        qsizetype at;
        quint32 value;
        int bytes;
    };
    const std::vector<Patch> patches = {
        {"magic", 0, 0x5453564c, 4},
        {"version", 4, 2, 2},
        {"more entries than the directory holds", 6, 40, 2},
        {"ids out of order", 28 + 12, 0, 4},
        {"an id beyond 16 bits", 28 + 24, 0x10000, 4},
        {"an offset beyond the texts", 28 + 4, 8, 4},
        {"a length beyond the texts", 28 + 8, 9, 4},
        {"a length that wraps", 28 + 24 + 8, 0xffffffff, 4},
    };
    for (const Patch& p : patches) {
        QByteArray bad = good;
        if (p.bytes == 2) {
            qToLittleEndian<quint16>(static_cast<quint16>(p.value), bad.data() + p.at);
        } else {
            qToLittleEndian<quint32>(p.value, bad.data() + p.at);
        }
        EXPECT_THROW(StringTable::fromBlob(bad), std::runtime_error) << p.what;
    }
}

TEST(StringTableTool, RefusesSourcesItCannotStoreFaithfully) {
    struct Case {
        const char* what;
        QByteArray source;
        QByteArray settings;
    };
    const QByteArray key = "key\t0x1f2e,2,3,4,5,6,7,8,9,10\n";
    const std::vector<Case> cases = {
        {"an id given twice", "1\tone\n1\tagain\n", key},
        {"an id beyond 16 bits", "65536\tx\n", key},
        {"a line without a tab", "1 one\n", key},
        {"text that is not UTF-8", "1\t\xff\xfe\n", key},
        {"no key", "1\tone\n", "64833\tscrambled\thttp://x/\n"},
        {"a key word of 0", "1\tone\n", "key\t0,2,3,4,5,6,7,8,9,10\n"},
        {"a setting neither plain nor scrambled", "1\tone\n", key + "64833\tsecret\thttp://x/\n"},
        {"a setting that repeats a text's id", "1\tone\n", key + "1\tplain\tx\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QTemporaryDir dir;
        ASSERT_TRUE(dir.isValid());
        const auto put = [&](const char* name, const QByteArray& content) {
            QFile file(dir.filePath(QString::fromLatin1(name)));
            EXPECT_TRUE(file.open(QIODevice::WriteOnly));
            file.write(content);
            return file.fileName();
        };
        const QString source = put("source.txt", c.source);
        const QString settings = put("settings.txt", c.settings);
        const QString out = dir.filePath(QStringLiteral("table.bin"));
        QProcess tool;
        tool.start(QStringLiteral(KORVALEN_BIN_DIR "/korvalen-strings"),
                   {QStringLiteral("--out"), out, QStringLiteral("--settings"), settings, source});
        ASSERT_TRUE(tool.waitForFinished(30000));
        EXPECT_EQ(tool.exitCode(), 1) << tool.readAllStandardError().toStdString();
        EXPECT_FALSE(QFile::exists(out));
    }
}

// text-list.inc is the tool's text list of text-list.txt, written during the build.
TEST(StringTableTool, ATextListCompilesToItsTextsExactly) {
    const QStringList compiled = {
#include "text-list.inc"
    };
    const QStringList expected = {
        QStringLiteral("\"quoted\" and back\\slashed\\"),
        QStringLiteral("a tab\tinside, a tab before a digit\t7, a control \x01 and \x7f"),
        QStringLiteral("جاري التحقق %s"),
        QString::fromUtf8("\xf0\x9f\x8e\xae beyond 16 bits, \xc3\xa9"
                          "123 after an escape, a C1 control \xc2\x85."),
        QString(),
    };
    EXPECT_EQ(compiled, expected);

    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QFile source(dir.filePath(QStringLiteral("gap.txt")));
    ASSERT_TRUE(source.open(QIODevice::WriteOnly));
    source.write("0\tfont\n1\tone\n3\tthree\n");
    source.close();
    const QString out = dir.filePath(QStringLiteral("list.inc"));
    QProcess tool;
    tool.start(QStringLiteral(KORVALEN_BIN_DIR "/korvalen-strings"),
               {QStringLiteral("--text-list"), out, source.fileName()});
    ASSERT_TRUE(tool.waitForFinished(30000));
    EXPECT_EQ(tool.exitCode(), 1) << "a gap in the ids";
    EXPECT_FALSE(QFile::exists(out));
}

}  // namespace
}  // namespace korvalen
