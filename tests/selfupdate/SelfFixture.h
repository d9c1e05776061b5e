// Shared pieces of the self-update tests: a game folder in a temporary place with a stand-in
// launcher file, a real HTTP server on 127.0.0.1 serving the manifest and the builds, a stand-in
// launcher process for the swap script to wait for, and the update run driven as the window drives
// it, with the recording views and archive helpers of tests/support.
#pragma once

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QXmlStreamWriter>

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Archives.h"
#include "Printers.h"
#include "RecordedSettings.h"
#include "Recorders.h"
#include "RunLoop.h"
#include "TestServer.h"
#include "update/DownloaderThread.h"
#include "update/TextList.h"

namespace korvalen::test {

inline QStringList strings(std::initializer_list<const char*> items) {
    QStringList out;
    for (const char* item : items) {
        out.push_back(QString::fromUtf8(item));
    }
    return out;
}

inline mode_t modeOf(const QString& path) {
    struct stat info {};
    return ::stat(QFile::encodeName(path).constData(), &info) == 0 ? (info.st_mode & 07777) : 0;
}

// A new build that shows it ran: it writes, into "started" in its working directory, that
// directory, its process id, its session id, whether it has a controlling terminal, and what its
// descriptors lead to. The marker appears whole, through a rename.
inline QByteArray markerBuild() {
    return "#!/bin/sh\n"
           "{\n"
           "    pwd -P\n"
           "    echo $$\n"
           "    sed -n 's/^NSsid:[[:space:]]*//p' /proc/$$/status\n"
           "    if ( : </dev/tty ) 2>/dev/null; then echo terminal; else echo no terminal; fi\n"
           "    for fd in /proc/$$/fd/*; do readlink \"$fd\"; done\n"
           "} >started.tmp\n"
           "mv started.tmp started\n";
}

struct Entry {
    QString path;
    QString hash;
    qint64 size = 0;
    QString sha256{};  // written only when given
};

// files.xml with its header, a self element when self is given, and the entries after it.
inline QByteArray manifestXml(const std::optional<Entry>& self, const std::vector<Entry>& entries = {}) {
    QByteArray xml;
    QXmlStreamWriter writer(&xml);
    writer.writeStartDocument();
    writer.writeStartElement(QStringLiteral("files"));
    writer.writeEmptyElement(QStringLiteral("header"));
    writer.writeAttribute(QStringLiteral("timestamp"), QStringLiteral("10"));
    const auto write = [&writer](const QString& name, const Entry& entry) {
        writer.writeEmptyElement(name);
        writer.writeAttribute(QStringLiteral("path"), entry.path);
        writer.writeAttribute(QStringLiteral("hash"), entry.hash);
        writer.writeAttribute(QStringLiteral("size"), QString::number(entry.size));
        if (!entry.sha256.isEmpty()) {
            writer.writeAttribute(QStringLiteral("sha256"), entry.sha256);
        }
    };
    if (self) {
        write(QStringLiteral("self"), *self);
    }
    for (const Entry& entry : entries) {
        write(QStringLiteral("file"), entry);
    }
    writer.writeEndElement();
    writer.writeEndDocument();
    return xml;
}

// A stand-in for the launcher's process: /bin/sleep, ended and reaped on request or at the latest
// by the destructor. Started with posix_spawn rather than QProcess, whose own way of forking
// leaves the thread sanitizer with a false picture of the process.
class StandInProcess {
public:
    StandInProcess() = default;
    ~StandInProcess() { end(); }
    StandInProcess(const StandInProcess&) = delete;
    StandInProcess& operator=(const StandInProcess&) = delete;

    void start(const char* seconds = "60") {
        char program[] = "/bin/sleep";
        std::string argument = seconds;
        char* const argv[] = {program, argument.data(), nullptr};
        ASSERT_EQ(::posix_spawn(&pid_, program, nullptr, nullptr, argv, environ), 0);
    }
    // Once this returns the process is gone and reaped, so kill -0 no longer finds it.
    void end() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
            ended_ = pid_;
            pid_ = 0;
        }
    }
    qint64 pid() const { return pid_ > 0 ? pid_ : ended_; }

private:
    pid_t pid_ = 0;
    pid_t ended_ = 0;
};

// A descriptor without close-on-exec, as libraries leave them; the swap script must not inherit it.
class LooseSocket {
public:
    LooseSocket() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {}
    ~LooseSocket() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    LooseSocket(const LooseSocket&) = delete;
    LooseSocket& operator=(const LooseSocket&) = delete;
    int fd() const { return fd_; }

private:
    int fd_;
};

// What the test server answers for one path.
struct Reply {
    int status = 200;
    std::string body;
};

class SelfUpdateFixture : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir_.isValid());
        exeDir_ = QFileInfo(dir_.path()).canonicalFilePath() + QLatin1Char('/');
        ASSERT_TRUE(writeFile(exeDir_ + QStringLiteral("data.dat"), QByteArray("\x07\0\0\0\0\0\0\0", 8)));
    }

    void TearDown() override { endLauncher(); }

    QString file(const QString& name) const { return exeDir_ + name; }

    void placeLauncher(const QString& name, const QByteArray& bytes = "the old build\n", mode_t mode = 0750) {
        launcherName_ = name;
        ASSERT_TRUE(writeFile(file(name), bytes, mode));
    }

    // Replies by decoded request path; anything else is a 404.
    void serve(const std::string& path, Reply reply) { replies_[path] = std::move(reply); }
    // The route of a manifest path's archive, "/" + path + ".bz2". Built as a QString: GCC 12 at -O3
    // sees a false overlap in "literal" + std::string&&.
    void serveArchive(const QString& path, Reply reply) {
        serve((QLatin1Char('/') + path + QStringLiteral(".bz2")).toStdString(), std::move(reply));
    }
    void serveManifest(const QByteArray& xml) { serve("/files.xml", {200, xml.toStdString()}); }

    // The launcher process that the swap script waits for.
    void startLauncher() { launcher_.start(); }
    void endLauncher() { launcher_.end(); }

    // One update run over the folder, as the window starts it, against the server's replies.
    void run() {
        const auto replies = replies_;
        server_.server().Get("[\\s\\S]*",
                             [replies](const httplib::Request& request, httplib::Response& response) {
                                 const auto found = replies.find(request.path);
                                 if (found == replies.end()) {
                                     response.status = 404;
                                     return;
                                 }
                                 response.status = found->second.status;
                                 response.set_content(found->second.body, "application/octet-stream");
                             });
        server_.start();

        DownloadSettings settings = recordedSettings(window_, texts_, server_.baseUrl());
        settings.gameExe = gameExe_;
        RunEnvironment environment = recordedEnvironment(window_);
        environment.launcherFile = file(launcherName_);
        environment.launcherPid = launcher_.pid();
        environment.requestQuit = [this] { ++quitRequests_; };
        environment.buildLimit = buildLimit_;
        TaskbarProgress* noTaskbar = nullptr;
        quint64 stamp = 0;
        TDownloaderThread thread(true, settings, &noTaskbar, &stamp, environment);
        ASSERT_TRUE(runUntilFinished(thread));
        outcome_ = thread.outcomeTag();
    }

    // The folder's names in code-point order.
    QStringList folder() const {
        QStringList names = QDir(exeDir_).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
        names.sort();
        return names;
    }

    std::vector<std::string> requested() const { return server_.paths(); }

    QTemporaryDir dir_;
    QString exeDir_;
    QString launcherName_ = QStringLiteral("korvalen");
    QString gameExe_;  // as the window's settings give it
    qint64 buildLimit_ = RunEnvironment{}.buildLimit;
    std::map<std::string, Reply> replies_;
    TestServer server_;
    StandInProcess launcher_;
    TextList texts_{TextList::english()};
    RecordingWindow window_;  // its taskbar stays unused: the run is given none
    std::atomic<int> quitRequests_{0};
    int outcome_ = 0;
};

}  // namespace korvalen::test
