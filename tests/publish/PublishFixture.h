// Shared pieces of the publisher's tests: a source and an output folder in a temporary place,
// files written and read back, the publisher run in-process or as the real program, and archives
// unpacked with libbz2.
#pragma once

#include "Publisher.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <bzlib.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <map>
#include <string>
#include <vector>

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

// Runs a program to its end, its output captured in files. posix_spawn rather than QProcess: Qt
// starts children with vfork, and under the thread sanitizer a vfork child marks the parent's
// memory as forked, so the test process dies at its next thread (a server's, for instance).
inline ToolRun runProgram(const QString& program, const QStringList& arguments, int limitMs = 120000) {
    QTemporaryDir capture;
    const QByteArray outPath = QFile::encodeName(capture.filePath(QStringLiteral("out")));
    const QByteArray errPath = QFile::encodeName(capture.filePath(QStringLiteral("err")));
    struct Actions {
        posix_spawn_file_actions_t actions;
        Actions() { posix_spawn_file_actions_init(&actions); }
        ~Actions() { posix_spawn_file_actions_destroy(&actions); }
    } spawn;
    posix_spawn_file_actions_addopen(&spawn.actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&spawn.actions, 1, outPath.constData(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    posix_spawn_file_actions_addopen(&spawn.actions, 2, errPath.constData(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);

    std::vector<QByteArray> words{QFile::encodeName(program)};
    for (const QString& a : arguments) {
        words.push_back(a.toUtf8());
    }
    std::vector<char*> argv;
    for (QByteArray& w : words) {
        argv.push_back(w.data());
    }
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (const int rc = posix_spawn(&pid, argv[0], &spawn.actions, nullptr, argv.data(), environ); rc != 0) {
        ADD_FAILURE() << "cannot start " << program.toStdString() << ": " << std::strerror(rc);
        return {};
    }
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd >= 0) {
        pollfd wait{pidfd, POLLIN, 0};
        if (::poll(&wait, 1, limitMs) == 0) {
            ADD_FAILURE() << program.toStdString() << " did not end";
            ::kill(pid, SIGKILL);
        }
        ::close(pidfd);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1,
            QString::fromUtf8(readFile(QFile::decodeName(outPath))),
            QString::fromUtf8(readFile(QFile::decodeName(errPath)))};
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
        current_ = out_ + QStringLiteral("/current");
        QDir().mkpath(source_);
    }

    QString src(const QString& relative) const { return source_ + u'/' + relative; }
    QString archive(const QString& relative) const {
        return current_ + u'/' + relative + QStringLiteral(".bz2");
    }
    void put(const QString& relative, const QByteArray& bytes) { writeFile(src(relative), bytes); }

    PublishSummary publish(PublishOptions options = {}) {
        options.source = source_;
        options.out = out_;
        return Publisher(options).run();
    }

    QTemporaryDir temp_;
    QString source_;
    QString out_;
    QString current_;  // what launchers are served
};

}  // namespace korvalen::test
