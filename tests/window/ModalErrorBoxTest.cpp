// The run's message box as a real modal box on the GUI thread, reached through the hand-over.
#include <QApplication>
#include <QDir>
#include <QMessageBox>
#include <QTimer>

#include <gtest/gtest.h>

#include "RecordedSettings.h"
#include "Recorders.h"
#include "RunLoop.h"
#include "TestServer.h"
#include "update/DownloaderThread.h"
#include "window/ModalErrorBox.h"

using namespace korvalen;
using namespace korvalen::test;

// A poll timer on the GUI thread stands in for the player: it finds the open box, notes what it
// shows and accepts it, after which the run can go on to its end.
TEST(ModalErrorBox, RunWaitsForThePlayerWhileTheWindowStaysResponsive) {
    TestServer server;  // serves nothing: the manifest is missing
    server.start();
    RecordingWindow window;
    TextList texts(TextList::english());
    ModalErrorBox box;
    const DownloadSettings s = recordedSettings(window, texts, server.baseUrl());
    RunEnvironment environment;
    environment.errorBox = &box;
    environment.exeDir = QDir::tempPath() + QLatin1Char('/');
    TaskbarProgress* taskbar = nullptr;
    quint64 stamp = 0;

    QString seenText, seenTitle;
    // If no box ever opens, the icon stays NoIcon and the text empty, so the checks after the run
    // fail.
    QMessageBox::Icon seenIcon = QMessageBox::NoIcon;
    int ticksWhileOpen = 0;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &poll, [&] {
        auto* open = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (open == nullptr) {
            return;
        }
        // Ticks come about 10 ms apart: the first two leave the box open, the third reads and
        // accepts it.
        if (++ticksWhileOpen < 3) {
            return;  // the GUI thread keeps running timers while the box waits
        }
        // Copied before accept(), because the box may be gone by the time the run has finished.
        seenText = open->text();
        seenTitle = open->windowTitle();
        seenIcon = open->icon();
        EXPECT_EQ(window.status.caption(), QStringLiteral("Downloading updates list"))
            << "the run waits for the box before it goes on";
        open->accept();
    });
    // Started ahead of the run, since nothing else in the test closes the box.
    poll.start(10);

    TDownloaderThread run(true, s, &taskbar, &stamp, environment);
    ASSERT_TRUE(runUntilFinished(run));
    EXPECT_EQ(seenText, QStringLiteral("Could not download file files.xml"));
    EXPECT_EQ(seenTitle, QStringLiteral("Error"));
    EXPECT_EQ(seenIcon, QMessageBox::Critical);
    EXPECT_GE(ticksWhileOpen, 3);
    EXPECT_EQ(window.status.caption(), QStringLiteral("Could not update files"));
}
