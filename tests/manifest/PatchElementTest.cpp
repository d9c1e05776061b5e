// Patches as child elements of the entries: what the reader exposes of them, and that the entries
// themselves read exactly as they read without them, as for any reader that ignores what lies
// inside an entry.
#include <QByteArray>
#include <QRegularExpression>
#include <QString>

#include <gtest/gtest.h>

#include "update/Manifest.h"

namespace korvalen {
namespace {

// The manifest built by withPatches is read twice, once as it is and once with the inner elements
// cut out by a regular expression, and the entries of both readings are compared field by field.
// Only the patches lists may differ: filled in the first reading where a patch is complete, empty
// in the second. Two smaller tests check that broken markup inside an entry still makes parse
// throw, and how a patch's address and name are built from the archive's path.
const QString kFrom = QStringLiteral("0123456789ABCDEF0123456789ABCDEF");
const QString kOther = QStringLiteral("FEDCBA9876543210FEDCBA9876543210");
const QString kSha = QString(64, u'a');

// A manifest with patch elements in every form and place a server could write them.
QByteArray withPatches() {
    // Of the direct patch children of bin\game only the first may be kept. The others lack sha256,
    // from or size, or have a lower-case or non-hexadecimal from, a negative or non-numeric size,
    // or an upper-case sha256; the one inside other is not a direct child. A size of 0 and an
    // extra attribute do no harm.
    return QStringLiteral(R"(<?xml version="1.0"?>
<files xmlns:k="urn:korvalen">
  <header timestamp="1A"><patch from="%1" size="1" sha256="%3"/></header>
  <self path="korvalen" hash="%2" size="9" sha256="%3"><patch from="%1" size="1" sha256="%3"/></self>
  <file path="data\big.pak" hash="%2" size="900" sha256="%3">
    <patch from="%1" size="40" sha256="%3"/>
    <k:patch from="%2" size="0" sha256="%3">text and <!-- a comment --> inside</k:patch>
  </file>
  <critical path="bin\game" hash="%2" size="5" once="">
    <patch from="%1" size="7" sha256="%3" name="ignored"/>
    <other><patch from="%2" size="7" sha256="%3"/></other>
    <patch from="%1" size="7"/>
    <patch size="7" sha256="%3"/>
    <patch from="%1" sha256="%3"/>
    <patch from="0123456789abcdef0123456789abcdef" size="7" sha256="%3"/>
    <patch from="../../../etc/passwd/0123456789AB" size="7" sha256="%3"/>
    <patch from="%1" size="-1" sha256="%3"/>
    <patch from="%1" size="7k" sha256="%3"/>
    <patch from="%1" size="7" sha256="%4"/>
  </critical>
  <file path="plain" hash="%2" size="3"/>
</files>)")
        .arg(kFrom, kOther, kSha, kSha.toUpper())
        .toUtf8();
}

TEST(PatchElements, EntriesReadAsWithoutThem) {
    const QByteArray bytes = withPatches();
    // Today's manifest: every element inside an entry taken out.
    QString stripped = QString::fromUtf8(bytes);
    // The first alternative takes self-closing patches, the second the one with content, and the
    // third other together with the patch nested in it.
    stripped.replace(
        QRegularExpression(QStringLiteral(R"(<(k:)?patch[^>]*/>|<k:patch.*?</k:patch>|<other>.*?</other>)"),
                           QRegularExpression::DotMatchesEverythingOption),
        QString());
    ASSERT_FALSE(stripped.contains(u"patch"));

    const ManifestDocument with = ManifestDocument::parse(bytes);
    const ManifestDocument without = ManifestDocument::parse(stripped.toUtf8());
    EXPECT_EQ(with.timestamp(), without.timestamp());
    // Cutting inside the entries leaves only blanks behind, so the root keeps the same number of
    // children.
    ASSERT_EQ(with.childCount(), without.childCount());
    ASSERT_TRUE(with.selfEntry() && without.selfEntry());
    EXPECT_TRUE(with.selfEntry()->patches.isEmpty()) << "the launcher's own build is never patched";
    const WorkList a = with.entries(2);
    const WorkList b = without.entries(2);
    ASSERT_EQ(a.size(), 3);
    ASSERT_EQ(a.size(), b.size());
    for (qsizetype i = 0; i < a.size(); ++i) {
        SCOPED_TRACE(a[i].path.toStdString());
        EXPECT_EQ(a[i].once, b[i].once);
        EXPECT_EQ(a[i].critical, b[i].critical);
        EXPECT_EQ(a[i].path, b[i].path);
        EXPECT_EQ(a[i].hash, b[i].hash);
        EXPECT_EQ(a[i].size, b[i].size);
        EXPECT_EQ(a[i].sha256, b[i].sha256);
        EXPECT_TRUE(b[i].patches.isEmpty());
    }

    // Direct children named patch, in full form, in their order; everything else is no patch.
    ASSERT_EQ(a[0].patches.size(), 2);
    EXPECT_EQ(a[0].patches[0].from, kFrom);
    EXPECT_EQ(a[0].patches[0].size, 40);
    EXPECT_EQ(a[0].patches[0].sha256, kSha);
    EXPECT_EQ(a[0].patches[1].from, kOther);
    EXPECT_EQ(a[0].patches[1].size, 0);
    ASSERT_EQ(a[1].patches.size(), 1);
    EXPECT_EQ(a[1].patches[0].from, kFrom);
    EXPECT_EQ(a[1].patches[0].size, 7);
    EXPECT_TRUE(a[2].patches.isEmpty());
}

TEST(PatchElements, InsideAnEntryTheDocumentMustStillBeWellFormed) {
    // The end tag of f arrives while patch is still open, so parse itself throws, before any entry
    // is read.
    EXPECT_THROW(
        ManifestDocument::parse(R"(<r><h timestamp="1"/><f path="a" hash="H" size="1"><patch></f></r>)"),
        ManifestError);
}

TEST(PatchElements, TheirFilesLieBesideTheArchive) {
    // Backslashes become slashes in both results, and the address also has its space written as
    // %20.
    EXPECT_EQ(patchAddress(QStringLiteral("http://h/g/"), QStringLiteral("data\\sub\\a b.pak"), kFrom),
              QByteArray("http://h/g/data/sub/a%20b.pak.") + kFrom.toLatin1() + ".zst");
    EXPECT_EQ(patchName(QStringLiteral("data\\a.pak"), kFrom),
              QStringLiteral("data/a.pak.") + kFrom + QStringLiteral(".zst"));
}

}  // namespace
}  // namespace korvalen
