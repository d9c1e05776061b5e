// Reading files.xml: the root's children by position, the header timestamp, the self element and the
// entries; every way the document can be unusable; encodings by byte-order mark and declaration.
#include <QByteArray>
#include <QString>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "update/Manifest.h"

namespace korvalen {
namespace {

// Three tables of documents drive ManifestDocument from raw bytes to typed values. The reading and
// encoding tables go through readAll, which calls parse, timestamp, selfEntry and entries in that
// order and keeps the results in one Read; the failing table makes the same calls itself, to know
// which one threw. The start index given to entries depends on selfEntry, so that call has to come
// first. Two separate tests cover children that are not elements and a manifest of 100,000
// entries.
QByteArray latin1(const char* text) {
    return QByteArray(text);
}

// The run's view of a manifest: timestamp, optional self entry, then the entries after it.
struct Read {
    quint64 timestamp = 0;
    std::optional<File> self;
    WorkList entries;
};

Read readAll(const QByteArray& bytes) {
    const ManifestDocument document = ManifestDocument::parse(bytes);
    Read read;
    read.timestamp = document.timestamp();
    read.self = document.selfEntry();
    // Child 0 is the header. A self element, when there is one, takes child 1, so entries start at
    // 2 with it and at 1 without; a wrong index would read self as an entry or lose the first
    // file.
    read.entries = document.entries(read.self ? 2 : 1);
    return read;
}

// The checks are EXPECTs, so one wrong field does not hide the others, and the trace tells which
// entry they belong to. Only these five fields are compared; sha256 and patches are not looked at
// here.
void expectFile(const File& actual, const File& expected, const std::string& where) {
    SCOPED_TRACE(where);
    EXPECT_EQ(actual.once, expected.once);
    EXPECT_EQ(actual.critical, expected.critical);
    EXPECT_EQ(actual.path, expected.path);
    EXPECT_EQ(actual.hash, expected.hash);
    EXPECT_EQ(actual.size, expected.size);
}

// Fills the first five members of File in declaration order, and the remaining ones keep their
// defaults. Reordering those members would make this brace list set the wrong fields.
File file(bool once, bool critical, const char16_t* path, const char16_t* hash, qint64 size) {
    return File{once, critical, QString::fromUtf16(path), QString::fromUtf16(hash), size};
}

// Has to stay equal to the hash text that HundredThousandEntries writes into its document, since
// the entries are compared with it.
const char16_t* const kHash = u"0123456789ABCDEF0123456789ABCDEF";

// ---------------------------------------------------------------------------------------------
// Documents that read.

struct ReadCase {
    // Becomes the last part of the test's name, so it has to be unique in its table and hold
    // letters, digits or underscores only.
    const char* name;
    const char* xml;
    quint64 timestamp;
    std::optional<File> self;
    std::vector<File> entries;
};

class ManifestReads : public ::testing::TestWithParam<ReadCase> {};

TEST_P(ManifestReads, GivesTimestampSelfAndEntries) {
    const ReadCase& row = GetParam();
    const Read read = readAll(latin1(row.xml));
    EXPECT_EQ(read.timestamp, row.timestamp);
    // Fatal on a mismatch, because the next step dereferences read.self whenever the row has one.
    ASSERT_EQ(read.self.has_value(), row.self.has_value());
    if (row.self) {
        expectFile(*read.self, *row.self, "self");
    }
    // Stops before the loop when the counts differ; the loop runs over the expected entries and
    // would index past the end of a shorter result.
    ASSERT_EQ(read.entries.size(), static_cast<qsizetype>(row.entries.size()));
    for (std::size_t i = 0; i < row.entries.size(); ++i) {
        expectFile(read.entries[static_cast<qsizetype>(i)], row.entries[i], "entry " + std::to_string(i));
    }
}

// Each row pins a rule. A timestamp is base 16, so "10" gives 16 and "1f" gives 31, and
// 7FEFFFFFFFFFFFFF is the highest value below the infinity pattern 7FF0000000000000. Only child 1
// can be the self entry; a later self is a plain file. once counts by presence, so "0" and "" both
// set it. Names match by local name and case. Size accepts a plus sign, leading zeros and
// surrounding blanks, so " 12 " is 12. The smallest size is written as a subtraction because
// 9223372036854775808 does not fit a signed 64-bit literal.
const ReadCase kReadCases[] = {
    {"TimestampDigitsAreHex",
     R"(<files><header timestamp="10"/><file path="a" hash="H" size="1"/></files>)",
     16,
     std::nullopt,
     {file(false, false, u"a", u"H", 1)}},
    {"TimestampLowerCase",
     R"(<r><h timestamp="1f"/><file path="a" hash="H" size="1"/></r>)",
     31,
     std::nullopt,
     {file(false, false, u"a", u"H", 1)}},
    {"TimestampUpperCase",
     R"(<r><h timestamp="1F"/><file path="a" hash="H" size="1"/></r>)",
     31,
     std::nullopt,
     {file(false, false, u"a", u"H", 1)}},
    {"TimestampSixteenDigits",
     R"(<r><h timestamp="7FEFFFFFFFFFFFFF"/><e path="a" hash="H" size="1"/></r>)",
     0x7FEFFFFFFFFFFFFFull,
     std::nullopt,
     {file(false, false, u"a", u"H", 1)}},
    {"TimestampLeadingZeros",
     R"(<r><h timestamp="000000000000000a"/><e path="a" hash="H" size="1"/></r>)",
     10,
     std::nullopt,
     {file(false, false, u"a", u"H", 1)}},
    {"SecondChildSelfIsNoEntry",
     R"(<r><h timestamp="1"/><self path="korvalen" hash="S" size="7"/><f path="a" hash="H" size="1"/></r>)",
     1,
     file(false, false, u"korvalen", u"S", 7),
     {file(false, false, u"a", u"H", 1)}},
    {"SecondChildOtherNameIsFirstEntry",
     R"(<r><h timestamp="1"/><f path="a" hash="H" size="1"/><self path="b" hash="S" size="2"/></r>)",
     1,
     std::nullopt,
     {file(false, false, u"a", u"H", 1), file(false, false, u"b", u"S", 2)}},
    {"LaterSelfIsOrdinaryEntry",
     R"(<r><h timestamp="1"/><self path="l" hash="S" size="7"/><self path="b" hash="T" size="2"/></r>)",
     1,
     file(false, false, u"l", u"S", 7),
     {file(false, false, u"b", u"T", 2)}},
    {"HeaderAndSelfOnly",
     R"(<r><h timestamp="1"/><self path="l" hash="S" size="7"/></r>)",
     1,
     file(false, false, u"l", u"S", 7),
     {}},
    {"CriticalWithOnceZero",
     R"(<r><h timestamp="1"/><critical path="a" hash="H" size="1" once="0"/></r>)",
     1,
     std::nullopt,
     {file(true, true, u"a", u"H", 1)}},
    {"OnceEmptyCountsAsPresent",
     R"(<r><h timestamp="1"/><file path="a" hash="H" size="1" once=""/></r>)",
     1,
     std::nullopt,
     {file(true, false, u"a", u"H", 1)}},
    {"NamesAreCaseSensitive",
     R"(<r><h timestamp="1"/><Self path="a" hash="H" size="1"/><Critical path="b" hash="H" size="2"/></r>)",
     1,
     std::nullopt,
     {file(false, false, u"a", u"H", 1), file(false, false, u"b", u"H", 2)}},
    {"PrefixedNamesByLocalName",
     R"(<m:files xmlns:m="urn:k"><m:h timestamp="2"/><m:self path="l" hash="S" size="3"/>)"
     R"(<m:critical m:path="a" hash="H" size="1"/><critical xmlns="urn:d" path="b" hash="H" size="2"/></m:files>)",
     2,
     file(false, false, u"l", u"S", 3),
     {file(false, true, u"a", u"H", 1), file(false, true, u"b", u"H", 2)}},
    {"DocumentOrderAndDuplicatesKept",
     R"(<r><h timestamp="1"/><f path="z" hash="1" size="3"/><f path="a" hash="2" size="2"/>)"
     R"(<f path="z" hash="3" size="1"/></r>)",
     1,
     std::nullopt,
     {file(false, false, u"z", u"1", 3), file(false, false, u"a", u"2", 2),
      file(false, false, u"z", u"3", 1)}},
    {"InsidesPrologAndBlanksIgnored",
     "<?xml version=\"1.0\"?>\n<!-- made by the publisher -->\n<!DOCTYPE r [<!ENTITY v \"a&#92;b\">]>\n"
     "<?publisher run=\"1\"?>\n<r>\n\t<h timestamp=\"1\" extra=\"x\"><!-- c --><x>t</x></h>\r\n"
     "  <f path=\"&v;\" hash=\"H\" size=\"1\"><![CDATA[<not/>]]><?pi?>text</f>\n</r>\n<!-- after -->\n",
     1,
     std::nullopt,
     {file(false, false, u"a\\b", u"H", 1)}},
    {"ValuesKeptAsWritten",
     R"(<r><h timestamp="1"/><f path="" hash="lower-case" size="0"/><f path="..\x y" hash="" size="-5"/></r>)",
     1,
     std::nullopt,
     {file(false, false, u"", u"lower-case", 0), file(false, false, u"..\\x y", u"", -5)}},
    {"SizeForms",
     R"(<r><h timestamp="1"/><f path="a" hash="H" size="+7"/><f path="b" hash="H" size=" 12 "/>)"
     R"(<f path="c" hash="H" size="9223372036854775807"/><f path="d" hash="H" size="-9223372036854775808"/>)"
     R"(<f path="e" hash="H" size="007"/></r>)",
     1,
     std::nullopt,
     {file(false, false, u"a", u"H", 7), file(false, false, u"b", u"H", 12),
      file(false, false, u"c", u"H", 9223372036854775807LL),
      file(false, false, u"d", u"H", -9223372036854775807LL - 1), file(false, false, u"e", u"H", 7)}},
};

INSTANTIATE_TEST_SUITE_P(Table, ManifestReads, ::testing::ValuesIn(kReadCases),
                         [](const auto& row) { return std::string(row.param.name); });

// ---------------------------------------------------------------------------------------------
// Documents that end the run: each fails at its own step, with a message that says what and where.

enum class Step { Parse, Timestamp, Self, Entries };

// A row fixes both the call that has to throw and the text it throws with, so an error raised too
// early or too late fails even when its words are right.
struct FailCase {
    const char* name;
    const char* xml;
    Step step;
    // Matched as substrings, so the wording around them may change freely; an empty list would
    // check the step alone.
    std::vector<const char*> message;  // pieces the message must contain
};

class ManifestFails : public ::testing::TestWithParam<FailCase> {};

TEST_P(ManifestFails, RaisesAtItsStepNamingTheFault) {
    const FailCase& row = GetParam();
    std::string message;
    // Moved on just before each call, so when one throws, reached still names the call that did
    // it. It starts at Parse because parse is the first call.
    Step reached = Step::Parse;
    try {
        const ManifestDocument document = ManifestDocument::parse(latin1(row.xml));
        reached = Step::Timestamp;
        document.timestamp();
        reached = Step::Self;
        const bool self = document.selfEntry().has_value();
        reached = Step::Entries;
        document.entries(self ? 2 : 1);
        // FAIL returns from the test at once, so the checks below run only after a ManifestError
        // was caught. An exception of another type is not caught here and fails the test too.
        FAIL() << "no ManifestError";
    } catch (const ManifestError& error) {
        message = error.what();
    }
    // Compared as int so that a mismatch prints plain numbers, Parse being 0 and Entries 3, with
    // the message beside them.
    EXPECT_EQ(static_cast<int>(reached), static_cast<int>(row.step)) << message;
    for (const char* piece : row.message) {
        EXPECT_NE(message.find(piece), std::string::npos) << "'" << piece << "' not in: " << message;
    }
}

// Blanks between elements are no children, yet comments, instructions, CDATA and text are, even
// CDATA holding one blank. In CommentSecond the position is where the comment ends: 3 characters
// of root tag, 18 of header and 10 of comment give column 31. The external DTD keeps the
// undeclared entity e from being a parse error, so its reference survives as a child. Seventeen
// timestamp digits are refused although the value is 1. Patterns whose eleven exponent bits are
// all set, with either sign, are infinity or NaN. SizeTooLarge is one above the signed 64-bit
// maximum.
const FailCase kFailCases[] = {
    {"Empty", "", Step::Parse, {"not well-formed", "line 1"}},
    {"BlankOnly", " \n ", Step::Parse, {"not well-formed"}},
    {"Truncated", R"(<r><h timestamp="1"/><f path="a" hash="H")", Step::Parse, {"not well-formed", "line 1"}},
    {"TagMismatch", "<r>\n<h timestamp=\"1\">\n</x></r>", Step::Parse, {"not well-formed", "line 3, column"}},
    {"ContentAfterRoot",
     R"(<r><h timestamp="1"/><f path="a" hash="H" size="1"/></r><r/>)",
     Step::Parse,
     {"not well-formed"}},
    {"UndeclaredPrefix",
     R"(<r><h timestamp="1"/><m:critical path="a" hash="H" size="1"/></r>)",
     Step::Parse,
     {"not well-formed", "'m'"}},
    {"UnknownEncoding",
     R"(<?xml version="1.0" encoding="x-none"?><r><h timestamp="1"/></r>)",
     Step::Parse,
     {"x-none"}},
    {"BadUtf8",
     "<r><h timestamp=\"1\"/><f path=\"\xC3\x28\" hash=\"H\" size=\"1\"/></r>",
     Step::Parse,
     {"not well-formed"}},
    {"EmptyRoot", "<r>\n</r>", Step::Timestamp, {"0 children", "no child 0"}},
    {"OnlyHeader", R"(<r><h timestamp="1"/></r>)", Step::Self, {"1 child", "no child 1"}},
    {"CommentFirst",
     R"(<r><!-- x --><h timestamp="1"/><f path="a" hash="H" size="1"/></r>)",
     Step::Timestamp,
     {"child 0 #comment", "not an element"}},
    {"CommentSecond",
     R"(<r><h timestamp="1"/><!-- x --><f path="a" hash="H" size="1"/></r>)",
     Step::Self,
     {"child 1 #comment", "line 1, column 31"}},
    {"CommentAmongEntries",
     "<r>\n<h timestamp=\"1\"/>\n<f path=\"a\" hash=\"H\" size=\"1\"/>\n<!-- x -->\n</r>",
     Step::Entries,
     {"child 2 #comment", "line 4"}},
    {"InstructionUnderRoot",
     R"(<r><h timestamp="1"/><f path="a" hash="H" size="1"/><?x y?></r>)",
     Step::Entries,
     {"child 2 #processing-instruction"}},
    {"CDataUnderRoot",
     R"(<r><h timestamp="1"/><f path="a" hash="H" size="1"/><![CDATA[ ]]></r>)",
     Step::Entries,
     {"child 2 #cdata-section"}},
    {"TextUnderRoot",
     "<r><h timestamp=\"1\"/>\n  x &amp; y\n<f path=\"a\" hash=\"H\" size=\"1\"/></r>",
     Step::Self,
     {"child 1 #text"}},
    {"EntityUnderRoot",
     R"(<!DOCTYPE r SYSTEM "r.dtd"><r><h timestamp="1"/><f path="a" hash="H" size="1"/>&e;</r>)",
     Step::Entries,
     {"child 2 #entity-reference"}},
    {"NoTimestamp",
     R"(<r><h stamp="1"/><f path="a" hash="H" size="1"/></r>)",
     Step::Timestamp,
     {"child 0 <h>", "no attribute \"timestamp\""}},
    {"TimestampEmpty",
     R"(<r><h timestamp=""/><f path="a" hash="H" size="1"/></r>)",
     Step::Timestamp,
     {"timestamp \"\"", "1 to 16 hexadecimal digits"}},
    {"TimestampPrefixed",
     R"(<r><h timestamp="0x10"/><f path="a" hash="H" size="1"/></r>)",
     Step::Timestamp,
     {"timestamp \"0x10\""}},
    {"TimestampSigned",
     R"(<r><h timestamp="-1"/><f path="a" hash="H" size="1"/></r>)",
     Step::Timestamp,
     {"timestamp \"-1\""}},
    {"TimestampPlus",
     R"(<r><h timestamp="+1"/><f path="a" hash="H" size="1"/></r>)",
     Step::Timestamp,
     {"timestamp \"+1\""}},
    {"TimestampLeadingBlank",
     R"(<r><h timestamp=" 1"/><f path="a" hash="H" size="1"/></r>)",
     Step::Timestamp,
     {"timestamp \" 1\""}},
    {"TimestampTrailingBlank",
     R"(<r><h timestamp="1 "/><f path="a" hash="H" size="1"/></r>)",
     Step::Timestamp,
     {"timestamp \"1 \""}},
    {"TimestampSeventeenDigits",
     R"(<r><h timestamp="00000000000000001"/><f path="a" hash="H" size="1"/></r>)",
     Step::Timestamp,
     {"timestamp \"00000000000000001\""}},
    // Compared as doubles, these would stop every later update.
    {"TimestampInfinity",
     R"(<r><h timestamp="7FF0000000000000"/><f path="a" hash="H" size="1"/></r>)",
     Step::Timestamp,
     {"timestamp \"7FF0000000000000\"", "infinity or NaN"}},
    {"TimestampMinusInfinity",
     R"(<r><h timestamp="fff0000000000000"/><f path="a" hash="H" size="1"/></r>)",
     Step::Timestamp,
     {"infinity or NaN"}},
    {"TimestampNaN",
     R"(<r><h timestamp="7FF8000000000000"/><f path="a" hash="H" size="1"/></r>)",
     Step::Timestamp,
     {"infinity or NaN"}},
    {"TimestampAllOnesIsNaN",
     R"(<r><h timestamp="FFFFFFFFFFFFFFFF"/><f path="a" hash="H" size="1"/></r>)",
     Step::Timestamp,
     {"infinity or NaN"}},
    {"TimestampNotHex",
     R"(<r><h timestamp="1g"/><f path="a" hash="H" size="1"/></r>)",
     Step::Timestamp,
     {"timestamp \"1g\""}},
    {"TimestampFullWidthDigit",
     "<r><h timestamp=\"\xEF\xBC\x91\"/><f path=\"a\" hash=\"H\" size=\"1\"/></r>",
     Step::Timestamp,
     {"timestamp \"\xEF\xBC\x91\""}},
    {"SelfWithoutHash",
     R"(<r><h timestamp="1"/><self path="l" size="1"/></r>)",
     Step::Self,
     {"child 1 <self>", "no attribute \"hash\""}},
    {"EntryWithoutPath",
     R"(<r><h timestamp="1"/><f hash="H" size="1"/></r>)",
     Step::Entries,
     {"child 1 <f>", "no attribute \"path\""}},
    {"EntryWithoutHash",
     R"(<r><h timestamp="1"/><f path="a" hash="H" size="1"/><g path="b" size="1"/></r>)",
     Step::Entries,
     {"child 2 <g>", "no attribute \"hash\""}},
    {"EntryWithoutSize",
     R"(<r><h timestamp="1"/><f path="a" hash="H"/></r>)",
     Step::Entries,
     {"no attribute \"size\""}},
    {"SizeNotNumber",
     R"(<r><h timestamp="1"/><f path="a" hash="H" size="12a"/></r>)",
     Step::Entries,
     {"child 1 <f>", "size \"12a\"", "not a decimal 64-bit integer"}},
    {"SizeEmpty", R"(<r><h timestamp="1"/><f path="a" hash="H" size=""/></r>)", Step::Entries, {"size \"\""}},
    {"SizeHex",
     R"(<r><h timestamp="1"/><f path="a" hash="H" size="0x10"/></r>)",
     Step::Entries,
     {"size \"0x10\""}},
    {"SizeFraction",
     R"(<r><h timestamp="1"/><f path="a" hash="H" size="1.5"/></r>)",
     Step::Entries,
     {"size \"1.5\""}},
    {"SizeExponent",
     R"(<r><h timestamp="1"/><f path="a" hash="H" size="1e3"/></r>)",
     Step::Entries,
     {"size \"1e3\""}},
    {"SizeTooLarge",
     R"(<r><h timestamp="1"/><f path="a" hash="H" size="9223372036854775808"/></r>)",
     Step::Entries,
     {"size \"9223372036854775808\""}},
    {"SelfSizeBad",
     R"(<r><h timestamp="1"/><self path="l" hash="S" size="big"/></r>)",
     Step::Self,
     {"child 1 <self>", "size \"big\""}},
};

INSTANTIATE_TEST_SUITE_P(Table, ManifestFails, ::testing::ValuesIn(kFailCases),
                         [](const auto& row) { return std::string(row.param.name); });

// A comment beyond the self element is never reached when the self-update takes over; the reader
// must therefore not refuse the document itself.
TEST(ManifestDocument, NonElementChildrenFailOnlyWhereRead) {
    const ManifestDocument document = ManifestDocument::parse(
        R"(<r><h timestamp="5"/><self path="l" hash="S" size="1"/><!-- later --></r>)");
    // The comment is counted, so indexes given to child and entries are positions among all kept
    // children, not among elements alone.
    EXPECT_EQ(document.childCount(), 3);
    EXPECT_EQ(document.timestamp(), 5u);
    ASSERT_TRUE(document.selfEntry().has_value());
    EXPECT_FALSE(document.child(2).isElement);
    // Starting at 2 lands on the comment itself. Only this call refuses it, after timestamp and
    // selfEntry have already read the same document.
    EXPECT_THROW(document.entries(2), ManifestError);
}

// ---------------------------------------------------------------------------------------------
// Encodings: taken from a byte-order mark or the declaration; the bytes below are written out so
// that the test does not trust the converter it checks.

QByteArray utf16(const QString& text, bool littleEndian) {
    QByteArray out = littleEndian ? QByteArray("\xFF\xFE", 2) : QByteArray("\xFE\xFF", 2);
    for (const QChar c : text) {
        const char low = static_cast<char>(c.unicode() & 0xFF);
        const char high = static_cast<char>(c.unicode() >> 8);
        // U+0645 goes out as 45 06 in little-endian order and as 06 45 in big-endian. A character
        // beyond U+FFFF would arrive here as two QChars and be written as its surrogate pair.
        out.append(littleEndian ? low : high);
        out.append(littleEndian ? high : low);
    }
    return out;
}

struct EncodingCase {
    const char* name;
    QByteArray bytes;
    QString path;
};

// Splices raw path bytes into a document that is otherwise ASCII, so the markup reads the same in
// each encoding declared below. An empty declaration leaves UTF-8, the XML default. The path bytes
// must not hold a quote, an ampersand or a less-than sign, as nothing is escaped.
QByteArray around(const char* declaration, const char* pathBytes) {
    return QByteArray(declaration) + "<r><h timestamp=\"1\"/><critical path=\"" + pathBytes +
           "\" hash=\"H\" size=\"1\"/></r>";
}

// Accented Latin, Arabic and katakana in one path, which none of the legacy code pages tested
// below could hold together, so it serves the Unicode encodings only.
const QString kMixed = QString::fromUtf16(u"caf\u00e9\\\u0645\u0644\u0641\\\u30c6\u30b9\u30c8.dat");

std::vector<EncodingCase> encodingCases() {
    const QString document = QStringLiteral("<r><h timestamp=\"1\"/><critical path=\"") + kMixed +
                             QStringLiteral("\" hash=\"H\" size=\"1\"/></r>");
    // In ShiftJis the bytes 95 5C are one character, U+8868, though 5C alone is the backslash;
    // decoding byte by byte would cut the path there. Utf16LeBomDeclared names UTF-16 without a
    // byte order, which the mark alone settles. In Windows1256 the byte C8 stands for U+0628.
    return {
        {"Utf8Plain",
         around("", "caf\xC3\xA9\\\xD9\x85\xD9\x84\xD9\x81\\\xE3\x83\x86\xE3\x82\xB9\xE3\x83\x88.dat"),
         kMixed},
        {"Utf8Bom", QByteArray("\xEF\xBB\xBF") + document.toUtf8(), kMixed},
        {"Utf16LeBom", utf16(document, true), kMixed},
        {"Utf16BeBom", utf16(document, false), kMixed},
        {"Utf16LeBomDeclared",
         utf16(QStringLiteral("<?xml version=\"1.0\" encoding=\"UTF-16\"?>") + document, true), kMixed},
        {"Windows1256",
         around("<?xml version=\"1.0\" encoding=\"windows-1256\"?>",
                "\xC8\xED\xC7\xE4\xC7\xCA\\\xE3\xE1\xDD"),
         QString::fromUtf16(u"\u0628\u064a\u0627\u0646\u0627\u062a\\\u0645\u0644\u0641")},
        {"ShiftJis",
         around("<?xml version=\"1.0\" encoding=\"Shift_JIS\"?>", "\x83\x65\x83\x58\x83\x67\\\x95\x5C.dat"),
         QString::fromUtf16(u"\u30c6\u30b9\u30c8\\\u8868.dat")},
        {"Latin1", around("<?xml version='1.0' encoding='ISO-8859-1'?>", "caf\xE9\\na\xEFve"),
         QString::fromUtf16(u"caf\u00e9\\na\u00efve")},
    };
}

class ManifestEncodings : public ::testing::TestWithParam<EncodingCase> {};

TEST_P(ManifestEncodings, PathDecodedByTheDocumentsOwnEncoding) {
    const Read read = readAll(GetParam().bytes);
    EXPECT_EQ(read.timestamp, 1u);
    // Fatal because entries[0] is read next. Each case holds a single critical entry, so the
    // element name has to survive the decoding as well as the path.
    ASSERT_EQ(read.entries.size(), 1);
    EXPECT_TRUE(read.entries[0].critical);
    EXPECT_EQ(read.entries[0].path, GetParam().path);
}

INSTANTIATE_TEST_SUITE_P(Table, ManifestEncodings, ::testing::ValuesIn(encodingCases()),
                         [](const auto& row) { return std::string(row.param.name); });

// ---------------------------------------------------------------------------------------------

TEST(ManifestDocument, HundredThousandEntries) {
    constexpr int kCount = 100000;
    QByteArray xml =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<files>\n<header timestamp=\"65F1A2B3\"/>\n";
    // The longest entry, critical with once and a six-digit size, takes 97 bytes, so one
    // reservation covers the whole loop without regrowth.
    xml.reserve(kCount * 100);
    for (int i = 0; i < kCount; ++i) {
        // Every tenth entry is critical and every seventh carries once. Ten and seven share no
        // factor, so the flags come in all four combinations: entry 0 has both, 7 only once, 10
        // only critical, 1 neither.
        xml += (i % 10 == 0 ? "<critical" : "<file");
        xml += " path=\"data\\" + QByteArray::number(i) +
               ".dat\" hash=\"0123456789ABCDEF0123456789ABCDEF\" size=\"" + QByteArray::number(i * 3) + "\"" +
               (i % 7 == 0 ? " once=\"1\"" : "") + "/>\n";
    }
    xml += "</files>\n";

    const Read read = readAll(xml);
    EXPECT_EQ(read.timestamp, 0x65F1A2B3u);
    EXPECT_FALSE(read.self.has_value());
    ASSERT_EQ(read.entries.size(), kCount);
    // Both ends and the middle are probed, so entries shifted by one place show up in the path,
    // and 7 has once set without critical.
    for (int i : {0, 1, 7, 49999, kCount - 1}) {
        SCOPED_TRACE(i);
        const File& entry = read.entries[i];
        EXPECT_EQ(entry.path, QStringLiteral("data\\%1.dat").arg(i));
        EXPECT_EQ(entry.hash, QString::fromUtf16(kHash));
        EXPECT_EQ(entry.size, i * 3);
        EXPECT_EQ(entry.critical, i % 10 == 0);
        EXPECT_EQ(entry.once, i % 7 == 0);
    }
}

}  // namespace
}  // namespace korvalen
