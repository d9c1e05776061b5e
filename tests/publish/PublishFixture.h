// Shared pieces of the publisher's tests: a source and an output folder in a temporary place,
// files written and read back, the publisher run in-process or as the real program, and archives
// unpacked with libbz2.
#pragma once

#include "Publisher.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <bzlib.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <string>

namespace korvalen::test {

inline void writeFile(const QString& path, const QByteArray& bytes) {
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly)) << path.toStdString();
    ASSERT_EQ(f.write(bytes), bytes.size());
}

inline QByteArray readFile(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) {
        ADD_FAILURE() << "cannot read " << path.toStdString();
        return {};
    }
    return f.readAll();
}

inline QByteArray randomBytes(qsizetype size, quint32 seed) {
    QRandomGenerator generator(seed);
    QByteArray bytes(size, Qt::Uninitialized);
    for (char& c : bytes) {
        c = static_cast<char>(generator.generate() & 0xFF);
    }
    return bytes;
}

// Unpacks a whole archive; fails the test when it is not exactly one complete bzip2 stream.
inline QByteArray unpack(const QString& archivePath) {
    const QByteArray packed = readFile(archivePath);
    bz_stream stream{};
    EXPECT_EQ(BZ2_bzDecompressInit(&stream, 0, 0), BZ_OK);
    QByteArray plain;
    char buffer[1 << 16];
    stream.next_in = const_cast<char*>(packed.data());
    stream.avail_in = static_cast<unsigned int>(packed.size());
    int rc = BZ_OK;
    while (rc == BZ_OK) {
        stream.next_out = buffer;
        stream.avail_out = sizeof buffer;
        rc = BZ2_bzDecompress(&stream);
        plain.append(buffer, static_cast<qsizetype>(sizeof buffer - stream.avail_out));
        if (rc == BZ_OK && stream.avail_in == 0 && stream.avail_out != 0) {
            break;
        }
    }
    EXPECT_EQ(rc, BZ_STREAM_END) << archivePath.toStdString();
    EXPECT_EQ(stream.avail_in, 0u) << "bytes after the stream in " << archivePath.toStdString();
    BZ2_bzDecompressEnd(&stream);
    return plain;
}

// Identity of a file on disk: a rewritten archive is a new file (temporary file and rename).
struct Identity {
    ino_t inode = 0;
    qint64 mtimeNs = 0;
    bool operator==(const Identity&) const = default;
};

inline Identity identity(const QString& path) {
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0) {
        return {};
    }
    return {st.st_ino, static_cast<qint64>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

// Every regular file below dir by relative path, with its content.
inline std::map<QString, QByteArray> tree(const QString& dir) {
    std::map<QString, QByteArray> out;
    const QDir base(dir);
    QStringList pending{dir};
    while (!pending.isEmpty()) {
        const QDir d(pending.takeFirst());
        for (const QFileInfo& info :
             d.entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot)) {
            if (info.isDir()) {
                pending << info.filePath();
            } else {
                out[base.relativeFilePath(info.filePath())] = readFile(info.filePath());
            }
        }
    }
    return out;
}

struct ToolRun {
    int exitCode = -1;
    QString out;
    QString err;
};

// Runs a program of the build (or any program) to its end, with an optional program in front
// (setpriv, to take away root's override of file permissions).
inline ToolRun runProgram(const QString& program, const QStringList& arguments, int limitMs = 120000) {
    QProcess process;
    process.start(program, arguments);
    if (!process.waitForStarted()) {
        ADD_FAILURE() << "cannot start " << program.toStdString();
        return {};
    }
    if (!process.waitForFinished(limitMs)) {
        process.kill();
        process.waitForFinished();
        ADD_FAILURE() << program.toStdString() << " did not end";
    }
    return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1,
            QString::fromUtf8(process.readAllStandardOutput()),
            QString::fromUtf8(process.readAllStandardError())};
}

inline QString binary(const char* name) {
    return QStringLiteral(KORVALEN_BIN_DIR "/") + QString::fromLatin1(name);
}

class PublishTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(temp_.isValid());
        source_ = temp_.filePath(QStringLiteral("client"));
        out_ = temp_.filePath(QStringLiteral("out"));
        QDir().mkpath(source_);
    }

    QString src(const QString& relative) const { return source_ + u'/' + relative; }
    QString archive(const QString& relative) const { return out_ + u'/' + relative + QStringLiteral(".bz2"); }
    void put(const QString& relative, const QByteArray& bytes) { writeFile(src(relative), bytes); }

    PublishSummary publish(PublishOptions options = {}) {
        options.source = source_;
        options.out = out_;
        return Publisher(options).run();
    }

    QTemporaryDir temp_;
    QString source_;
    QString out_;
};

}  // namespace korvalen::test
