// fileMd5Hex against known digests, across the reading block's boundaries, and on files it cannot read.
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "update/Manifest.h"

namespace korvalen {
namespace {

// Each case writes content into a temporary folder owned by the fixture and compares what
// fileMd5Hex puts in its out parameter with a digest from another source: fixed constants for
// short inputs, Qt's one-shot hash for large ones. The folder goes away with the fixture, so tests
// share no files.
class FileMd5 : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(dir_.isValid()); }

    // The QFile closes as it leaves scope, which flushes its buffer, so the returned path names a
    // complete file.
    QString write(const QString& name, const QByteArray& content) {
        const QString path = dir_.filePath(name);
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        EXPECT_EQ(file.write(content), content.size());
        return path;
    }

    QTemporaryDir dir_;
};

TEST_F(FileMd5, KnownDigests) {
    QString out;
    ASSERT_TRUE(fileMd5Hex(write(QStringLiteral("empty"), {}), out));
    EXPECT_EQ(out, QStringLiteral("D41D8CD98F00B204E9800998ECF8427E"));
    ASSERT_TRUE(fileMd5Hex(write(QStringLiteral("abc"), "abc"), out));
    EXPECT_EQ(out, QStringLiteral("900150983CD24FB0D6963F7D28E17F72"));
    ASSERT_TRUE(fileMd5Hex(write(QString::fromUtf16(u"\u0645\u0644\u0641 name.dat"), "message digest"), out));
    EXPECT_EQ(out, QStringLiteral("F96B697D7CB7938D525A2F31AAF161D0"));
}

TEST_F(FileMd5, WholeContentAcrossBlocks) {
    constexpr qsizetype kBlock = qsizetype{1} << 20;
    // One byte below, at and above 1 MiB, then 3,670,016 bytes, which is three and a half blocks.
    for (const qsizetype size : {kBlock - 1, kBlock, kBlock + 1, 3 * kBlock + kBlock / 2}) {
        SCOPED_TRACE(size);
        QByteArray content(size, Qt::Uninitialized);
        quint32 state = static_cast<quint32>(size);
        for (char& c : content) {
            // Seeding with the size makes a failure repeatable, and content that differs from
            // block to block exposes one that is skipped, doubled or swapped.
            state = state * 1664525u + 1013904223u;
            c = static_cast<char>(state >> 24);
        }
        const QString expected =
            QString::fromLatin1(QCryptographicHash::hash(content, QCryptographicHash::Md5).toHex().toUpper());
        QString out;
        ASSERT_TRUE(fileMd5Hex(write(QStringLiteral("big"), content), out));
        EXPECT_EQ(out, expected);
    }
}

TEST_F(FileMd5, UnreadableLeavesOutputUnchanged) {
    const QString before = QStringLiteral("unchanged");
    QString out = before;
    EXPECT_FALSE(fileMd5Hex(dir_.filePath(QStringLiteral("missing")), out));
    EXPECT_EQ(out, before);
    EXPECT_FALSE(fileMd5Hex(dir_.path(), out));  // a folder opens but cannot be read
    EXPECT_EQ(out, before);
    EXPECT_FALSE(fileMd5Hex(QString(), out));
    EXPECT_EQ(out, before);
}

}  // namespace
}  // namespace korvalen
