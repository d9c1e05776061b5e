// Whole update runs against the fault server, over a game folder built for the case in a
// temporary place beside a folder "outside" that nothing may touch. What a case checks afterwards
// is what the player and the disk see: the views, the message box, the files, what the server was
// asked for, and the run's diagnostics.
#pragma once

#include <QDir>
#include <QTemporaryDir>
#include <QtEndian>

#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Archives.h"
#include "FaultServer.h"
#include "FolderTree.h"
#include "Printers.h"
#include "RecordedSettings.h"
#include "Recorders.h"
#include "RunLoop.h"
#include "SigningKey.h"
#include "platform/Digest.h"
#include "platform/Signature.h"
#include "update/DownloaderThread.h"

namespace korvalen::test {

// One client file as the operator publishes it.
struct Published {
    QString path;  // as the manifest writes it, with backslashes
    QByteArray content;
    bool critical = false;
    qint64 size = -1;  // what the manifest says of the archive's size; -1: the truth
};

inline QByteArray stampBytes(quint64 stamp) {
    const quint64 le = qToLittleEndian(stamp);
    return QByteArray(reinterpret_cast<const char*>(&le), 8);
}

// The run's diagnostics while it lives. The run logs from its own threads, so the record locks.
class CapturedLog {
public:
    CapturedLog() {
        std::lock_guard lock(mutex());
        current() = this;
        previous_ = qInstallMessageHandler(&CapturedLog::handle);
    }
    ~CapturedLog() {
        qInstallMessageHandler(previous_);
        std::lock_guard lock(mutex());
        current() = nullptr;
    }
    CapturedLog(const CapturedLog&) = delete;
    CapturedLog& operator=(const CapturedLog&) = delete;

    std::string text() const {
        std::lock_guard lock(mutex());
        return text_;
    }

private:
    static std::mutex& mutex() {
        static std::mutex m;
        return m;
    }
    static CapturedLog*& current() {
        static CapturedLog* log = nullptr;
        return log;
    }
    static void handle(QtMsgType, const QMessageLogContext&, const QString& message) {
        std::lock_guard lock(mutex());
        if (current() != nullptr) {
            current()->text_ += message.toStdString() + '\n';
        }
    }

    QtMessageHandler previous_ = nullptr;
    std::string text_;  // guarded by mutex()
};

class FaultRun : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(root_.isValid());
        game_ = root_.filePath(QStringLiteral("game/"));
        outside_ = root_.filePath(QStringLiteral("outside/"));
        ASSERT_TRUE(QDir().mkpath(game_) && QDir().mkpath(outside_));
        ASSERT_TRUE(writeFile(outside_ + QStringLiteral("victim"), "precious"));
        ASSERT_TRUE(writeFile(outside_ + QStringLiteral("sub/kept"), "kept"));
        environment_.exeDir = game_;
        environment_.ignoreSelfElement = true;
    }

    // files.xml naming entries with their archives' sizes, and a route for each archive. Signed
    // (after signManifests()), every entry has its SHA-256 and its archive's too.
    void publish(const std::vector<Published>& entries, const QString& timestamp = QStringLiteral("10")) {
        QString xml =
            QStringLiteral("<?xml version=\"1.0\"?>\n<files>\n<header timestamp=\"%1\"/>\n").arg(timestamp);
        for (const Published& e : entries) {
            const QByteArray archive = bzip2(e.content);
            server_.route(archiveRoute(e.path), FaultServer::Reply::ok(archive.toStdString()));
            const QString sha256 = signingKey_ ? QStringLiteral(" sha256=\"%1\" archive-sha256=\"%2\"")
                                                     .arg(Digest::hexOf(Digest::Algorithm::Sha256, e.content),
                                                          Digest::hexOf(Digest::Algorithm::Sha256, archive))
                                               : QString();
            xml += QStringLiteral("<%1 path=\"%2\" hash=\"%3\" size=\"%4\"%5/>\n")
                       .arg(e.critical ? QStringLiteral("critical") : QStringLiteral("file"),
                            e.path.toHtmlEscaped(), md5Hex(e.content),
                            QString::number(e.size >= 0 ? e.size : archive.size()), sha256);
        }
        xml += QStringLiteral("</files>\n");
        manifest(xml.toUtf8());
    }
    void manifest(const QByteArray& xml) {
        server_.route("/files.xml", FaultServer::Reply::ok(xml.toStdString()));
        if (signingKey_) {
            server_.route("/files.xml.sig", FaultServer::Reply::ok(signingKey_->sign(xml).toStdString()));
        }
    }
    // From now on the run requires a signed files.xml, and publish() signs it.
    void signManifests() {
        const QString keyFile = root_.filePath(QStringLiteral("manifest.pem"));
        environment_.manifestKey = ed25519KeyFromHex(SigningKey::generate(keyFile)).value();
        signingKey_.emplace(SigningKey::load(keyFile));
    }

    // "/" + path with "/" for "\" + ".bz2", the server's name of an entry's archive.
    static std::string archiveRoute(QString path) {
        return (QLatin1Char('/') + path.replace(QLatin1Char('\\'), QLatin1Char('/')) + QStringLiteral(".bz2"))
            .toStdString();
    }

    QString game(const QString& relative) const { return game_ + relative; }

    int run() {
        DownloadSettings s = recordedSettings(window_, texts_, server_.baseUrl());
        s.gameExe = QStringLiteral("game.sh");
        s.backup = backup_;
        s.fullCheck = fullCheck_;
        TDownloaderThread thread(true, s, &taskbar_, &stamp_, environment_);
        EXPECT_TRUE(runUntilFinished(thread));
        return thread.outcomeTag();
    }

    // Archive paths the server was asked for, without the manifest.
    std::vector<std::string> fetched() const {
        std::vector<std::string> out;
        for (const std::string& p : server_.paths()) {
            if (p != "/files.xml") {
                out.push_back(p);
            }
        }
        return out;
    }

    // How every failed run ends: text 3 on the status line, both bars full, the taskbar progress
    // off, no speed shown, the start button disabled and the full check open for another try.
    void expectEndedAsFailure(int outcome) const {
        EXPECT_EQ(outcome, 3);
        EXPECT_EQ(window_.status.caption(), QStringLiteral("Could not update files"));
        EXPECT_EQ(window_.status.tag(), 3);
        EXPECT_EQ(window_.fileBar.position(), window_.fileBar.max());
        EXPECT_EQ(window_.totalBar.position(), window_.totalBar.max());
        const auto states = window_.taskbar.states();
        EXPECT_TRUE(states.empty() || states.back() == TaskbarProgress::State::NoProgress);
        EXPECT_EQ(window_.speed.caption(), QString());
        EXPECT_FALSE(window_.start.isEnabled());
        EXPECT_TRUE(window_.fullCheck.isEnabled());
    }

    // Nothing of the run's own is left in the game folder, and nothing outside it changed.
    void expectNothingLeft() const {
        EXPECT_FALSE(QFileInfo::exists(game(QStringLiteral(".korvalen-work"))))
            << tree(game_).join(QLatin1Char('\n')).toStdString();
        EXPECT_EQ(tree(outside_), (QStringList{QStringLiteral("sub/"), QStringLiteral("sub/kept = kept"),
                                               QStringLiteral("victim = precious")}));
    }

    QTemporaryDir root_;
    QString game_;     // with its trailing "/"
    QString outside_;  // with its trailing "/"
    FaultServer server_;
    TextList texts_{TextList::english()};
    RecordingWindow window_;
    RunEnvironment environment_ = recordedEnvironment(window_);
    TaskbarProgress* taskbar_ = &window_.taskbar;
    quint64 stamp_ = 0;
    bool backup_ = false;
    bool fullCheck_ = false;
    std::optional<SigningKey> signingKey_;
};

}  // namespace korvalen::test
