// Server addresses and local paths made from a manifest entry, the folder-escape test, and the
// timestamp order.
#include <QString>

#include <gtest/gtest.h>

#include <bit>
#include <string>

#include "update/Manifest.h"

namespace korvalen {
namespace {

struct AddressCase {
    const char* name;
    const char16_t* baseUrl;
    const char16_t* path;
    const char* entry;  // entryAddress
    const char* self;   // selfAddress
};

class ManifestAddresses : public ::testing::TestWithParam<AddressCase> {};

TEST_P(ManifestAddresses, BuiltFromBaseAndPath) {
    const AddressCase& row = GetParam();
    const QString base = QString::fromUtf16(row.baseUrl);
    const QString path = QString::fromUtf16(row.path);
    EXPECT_EQ(entryAddress(base, path), QByteArray(row.entry));
    EXPECT_EQ(selfAddress(base, path), QByteArray(row.self));
}

const AddressCase kAddressCases[] = {
    {"Folders", u"http://h/u/", u"data\\sub\\file.dat", "http://h/u/data/sub/file.dat.bz2",
     "http://h/u/data\\sub\\file.dat.bz2"},
    {"NoSeparatorInserted", u"http://h/u", u"a.dat", "http://h/ua.dat.bz2", "http://h/ua.dat.bz2"},
    {"Blank", u"http://h/", u"my file.dat", "http://h/my%20file.dat.bz2", "http://h/my%20file.dat.bz2"},
    {"PercentHashQuestion", u"http://h/", u"100%#?.dat", "http://h/100%25%23%3F.dat.bz2",
     "http://h/100%25%23%3F.dat.bz2"},
    {"ControlsAndDelete", u"http://h/", u"a\tb\nc\u007f", "http://h/a%09b%0Ac%7F.bz2",
     "http://h/a%09b%0Ac%7F.bz2"},
    {"NonAsciiAsUtf8", u"http://h/", u"caf\u00e9\\\u0645\\\U0001F600",
     "http://h/caf%C3%A9/%D9%85/%F0%9F%98%80.bz2", "http://h/caf%C3%A9\\%D9%85\\%F0%9F%98%80.bz2"},
    {"OtherPrintablesKept", u"http://h/", u"a[1]{2}|^`\"<>;=&+!$'()*,~@:_-.b",
     "http://h/a[1]{2}|^`\"<>;=&+!$'()*,~@:_-.b.bz2", "http://h/a[1]{2}|^`\"<>;=&+!$'()*,~@:_-.b.bz2"},
    {"BaseTakenAsItIs", u"https://h:8443/a b/?x=", u"f", "https://h:8443/a b/?x=f.bz2",
     "https://h:8443/a b/?x=f.bz2"},
    {"Empty", u"http://h/", u"", "http://h/.bz2", "http://h/.bz2"},
};

INSTANTIATE_TEST_SUITE_P(Table, ManifestAddresses, ::testing::ValuesIn(kAddressCases),
                         [](const auto& row) { return std::string(row.param.name); });

TEST(ManifestAddresses, Manifest) {
    EXPECT_EQ(manifestAddress(QStringLiteral("http://127.0.0.1:8080/up/")),
              QByteArray("http://127.0.0.1:8080/up/files.xml"));
}

TEST(ManifestPaths, BelowExeDirWithSlashes) {
    const QString exeDir = QStringLiteral("/home/p/game/");
    const QString path = QStringLiteral("data\\sub\\file.dat");
    EXPECT_EQ(localPath(exeDir, path), QStringLiteral("/home/p/game/data/sub/file.dat"));
    EXPECT_EQ(archivePath(exeDir, path), QStringLiteral("/home/p/game/data/sub/file.dat.bz2"));
    EXPECT_EQ(backupPath(exeDir, path), QStringLiteral("/home/p/game/backup/data/sub/file.dat"));
    EXPECT_EQ(newBuildPath(exeDir, QStringLiteral("korvalen")), QStringLiteral("/home/p/game/korvalen.new"));
    // Nothing but the separator changes: blanks, "%" and non-ASCII letters stay as they are.
    EXPECT_EQ(localPath(exeDir, QString::fromUtf16(u"a b%\\\u0645.dat")),
              QString::fromUtf16(u"/home/p/game/a b%/\u0645.dat"));
}

TEST(ManifestPaths, FileNamePart) {
    const struct {
        const char* path;
        const char* name;
    } rows[] = {{"data\\sub\\f.dat", "f.dat"},
                {"a/b", "b"},
                {"c:x", "x"},
                {"plain", "plain"},
                {"dir\\", ""},
                {"", ""},
                {"a\\b/c:d", "d"}};
    for (const auto& row : rows) {
        EXPECT_EQ(fileNamePart(QString::fromLatin1(row.path)), QString::fromLatin1(row.name)) << row.path;
    }
}

TEST(ManifestPaths, LeavesFolder) {
    const struct {
        const char16_t* path;
        bool leaves;
    } rows[] = {
        {u"\\windows\\x", true}, {u"/etc/passwd", true}, {u"C:\\x", true},
        {u"c:x", true},          {u"..", true},          {u"..\\x", true},
        {u"../x", true},         {u"a\\..\\b", true},    {u"a/../b", true},
        {u"a\\..", true},        {u"a/..\\b", true},     {u"data\\file", false},
        {u"a..b\\c", false},     {u"...\\x", false},     {u"a\\.\\b", false},
        {u"..a\\b", false},      {u"", false},           {u"1:x", false},
        {u"\u00e9:x", false},    {u"a\\b:c", false},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(leavesFolder(QString::fromUtf16(row.path)), row.leaves)
            << QString::fromUtf16(row.path).toStdString();
    }
}

TEST(ManifestTimestamps, GreaterAsDoubles) {
    const quint64 nan = 0x7FF8000000000000ull;
    const quint64 infinity = 0x7FF0000000000000ull;
    const quint64 minusZero = 0x8000000000000000ull;
    const quint64 minusOne = std::bit_cast<quint64>(-1.0);
    const struct {
        quint64 a;
        quint64 b;
        bool greater;
    } rows[] = {
        {1, 0, true},
        {0, 0, false},
        {0, 1, false},
        {0x65F1A2B3, 0x65F1A2B2, true},
        {infinity, 0x7FEFFFFFFFFFFFFFull, true},
        {nan, 0, false},
        {0, nan, false},
        {nan, nan, false},
        {0xFFFFFFFFFFFFFFFFull, 0, false},  // a NaN too
        {minusZero, 0, false},
        {0, minusZero, false},
        {minusOne, 0, false},
        {0, minusOne, true},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(timestampGreater(row.a, row.b), row.greater) << std::hex << row.a << " > " << row.b;
    }
}

}  // namespace
}  // namespace korvalen
