// The digest module: MD5, SHA-1 and SHA-256 against known digests and against Qt's own hashing as an
// independent oracle, streaming against one-shot, and fileMd5Hex across its reading block's
// boundaries (with SHA-256 from the same read), from two threads at once, on files it cannot read, and
// one digester over file after file.
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <thread>

#include "platform/Digest.h"

namespace korvalen {
namespace {

QByteArray pseudoRandom(qsizetype size, quint32 seed) {
    QByteArray content(size, Qt::Uninitialized);
    quint32 state = seed;
    for (char& c : content) {
        state = state * 1664525u + 1013904223u;
        c = static_cast<char>(state >> 24);
    }
    return content;
}

QString oracleHex(const QByteArray& bytes, QCryptographicHash::Algorithm algorithm) {
    return QString::fromLatin1(QCryptographicHash::hash(bytes, algorithm).toHex().toUpper());
}

TEST(Digest, KnownDigests) {
    using A = Digest::Algorithm;
    EXPECT_EQ(Digest::hexOf(A::Md5, ""), QStringLiteral("D41D8CD98F00B204E9800998ECF8427E"));
    EXPECT_EQ(Digest::hexOf(A::Md5, "abc"), QStringLiteral("900150983CD24FB0D6963F7D28E17F72"));
    EXPECT_EQ(Digest::hexOf(A::Sha1, ""), QStringLiteral("DA39A3EE5E6B4B0D3255BFEF95601890AFD80709"));
    EXPECT_EQ(Digest::hexOf(A::Sha1, "abc"), QStringLiteral("A9993E364706816ABA3E25717850C26C9CD0D89D"));
    EXPECT_EQ(Digest::of(A::Md5, "abc").size(), 16);
    EXPECT_EQ(Digest::of(A::Sha1, "abc").toHex(), QByteArray("a9993e364706816aba3e25717850c26c9cd0d89d"));
    // The manifest writes SHA-256 in lower case, MD5 in upper case.
    EXPECT_EQ(Digest::hexOf(A::Sha256, ""),
              QStringLiteral("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"));
    EXPECT_EQ(Digest::hexOf(A::Sha256, "abc"),
              QStringLiteral("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
}

// However the bytes are cut into pieces, the digest is that of the whole.
TEST(Digest, StreamingEqualsOneShot) {
    const QByteArray content = pseudoRandom(200001, 5);
    const QString md5 = oracleHex(content, QCryptographicHash::Md5);
    const QString sha1 = oracleHex(content, QCryptographicHash::Sha1);
    const QString sha256 = oracleHex(content, QCryptographicHash::Sha256).toLower();
    EXPECT_EQ(Digest::hexOf(Digest::Algorithm::Md5, content), md5);
    EXPECT_EQ(Digest::hexOf(Digest::Algorithm::Sha1, content), sha1);
    EXPECT_EQ(Digest::hexOf(Digest::Algorithm::Sha256, content), sha256);
    for (const qsizetype piece : {1, 63, 64, 65, 4096, 199999}) {
        SCOPED_TRACE(piece);
        Md5 streamedMd5;
        Sha1 streamedSha1;
        Sha256 streamedSha256;
        for (qsizetype at = 0; at < content.size(); at += piece) {
            const QByteArrayView part =
                QByteArrayView(content).sliced(at, std::min(piece, content.size() - at));
            streamedMd5.add(part);
            streamedSha1.add(part.data(), static_cast<std::size_t>(part.size()));
            streamedSha256.add(part);
        }
        EXPECT_EQ(streamedMd5.hex(), md5);
        EXPECT_EQ(streamedSha1.hex(), sha1);
        EXPECT_EQ(streamedSha256.hex(), sha256);
    }
}

class FileMd5 : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(dir_.isValid()); }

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
    for (const qsizetype size : {kBlock - 1, kBlock, kBlock + 1, 3 * kBlock + kBlock / 2}) {
        SCOPED_TRACE(size);
        const QByteArray content = pseudoRandom(size, static_cast<quint32>(size));
        QString out;
        const QString path = write(QStringLiteral("big"), content);
        ASSERT_TRUE(fileMd5Hex(path, out));
        EXPECT_EQ(out, oracleHex(content, QCryptographicHash::Md5));
        const std::optional<FileDigests> both = fileDigests(path, true);
        ASSERT_TRUE(both);
        EXPECT_EQ(both->md5, out);
        EXPECT_EQ(both->sha256, oracleHex(content, QCryptographicHash::Sha256).toLower());
        EXPECT_EQ(fileDigests(path, false)->sha256, QString()) << "SHA-256 only when asked for";
    }
}

// The update thread and the extraction thread hash at the same time; each has its own buffer.
TEST_F(FileMd5, TwoThreadsAtOnce) {
    const QByteArray a = pseudoRandom(3 << 20, 1);
    const QByteArray b = pseudoRandom((3 << 20) + 7, 2);
    const QString pathA = write(QStringLiteral("a"), a);
    const QString pathB = write(QStringLiteral("b"), b);
    QString outA, outB;
    bool okA = true, okB = true;
    const auto hashMany = [](const QString& path, QString& out, bool& ok) {
        for (int i = 0; i < 8; ++i) {
            ok = fileMd5Hex(path, out) && ok;
        }
    };
    std::thread first(hashMany, std::cref(pathA), std::ref(outA), std::ref(okA));
    std::thread second(hashMany, std::cref(pathB), std::ref(outB), std::ref(okB));
    first.join();
    second.join();
    EXPECT_TRUE(okA && okB);
    EXPECT_EQ(outA, oracleHex(a, QCryptographicHash::Md5));
    EXPECT_EQ(outB, oracleHex(b, QCryptographicHash::Md5));
}

// One digester serves file after file (the local check keeps one per thread): each digest is that
// of its own file alone, whatever came before, a failed read included.
TEST_F(FileMd5, DigesterReusedAcrossFiles) {
    const QByteArray big = pseudoRandom((2 << 20) + 5, 3);
    const QByteArray small = pseudoRandom(4000, 4);
    FileDigester digester;
    const auto digestsOf = [&](const QString& path, bool md5, bool sha256) {
        const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
        std::optional<FileDigests> digests = digester.digestsOf(fd, md5, sha256);
        ::close(fd);
        return digests;
    };
    const struct {
        QByteArray content;
        bool md5;
        bool sha256;
    } rows[] = {
        {big, true, true}, {small, true, false}, {{}, false, true}, {small, true, true}, {big, false, true}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.content.size());
        const std::optional<FileDigests> digests =
            digestsOf(write(QStringLiteral("f"), row.content), row.md5, row.sha256);
        ASSERT_TRUE(digests);
        EXPECT_EQ(digests->md5, row.md5 ? oracleHex(row.content, QCryptographicHash::Md5) : QString());
        EXPECT_EQ(digests->sha256,
                  row.sha256 ? oracleHex(row.content, QCryptographicHash::Sha256).toLower() : QString());
        EXPECT_FALSE(digestsOf(dir_.path(), true, true)) << "a folder opens but cannot be read";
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
    EXPECT_FALSE(fileDigests(dir_.path(), true));
}

}  // namespace
}  // namespace korvalen
