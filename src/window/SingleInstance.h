// One launcher per game folder: a second launcher started in the folder of a running one asks
// that one to come to the front and leaves, instead of running a second update over the same
// files.
//
// The running launcher listens on a local socket in the user's runtime folder (never in the game
// folder), named by a digest of the game folder's canonical path. A short-lived lock file beside
// it makes "is anybody listening, else listen myself" one step, so two launchers started at the
// same moment cannot both decide to run; a socket left behind by a crash answers nobody and is
// replaced.
//
// Thread contract: GUI thread only; activateRequested is emitted from the event loop.
#pragma once

#include <QLocalServer>
#include <QObject>
#include <QString>

namespace korvalen {

class SingleInstance : public QObject {
    Q_OBJECT
public:
    // launcherFolder: the folder whose launchers are one; by default this executable's.
    explicit SingleInstance(const QString& launcherFolder = QString(), QObject* parent = nullptr);
    ~SingleInstance() override;

    // True when another launcher of the folder runs; it has been asked to come to the front and
    // this one should end with exit code 0. False when this is the only one: from now on it
    // answers later starts with activateRequested. When the runtime folder cannot be used at all,
    // this says false, so that a launcher always starts.
    bool alreadyRunning();

    // The socket's full path.
    const QString& socketPath() const { return socketPath_; }

signals:
    void activateRequested();

private:
    bool askRunningToActivate();
    void acceptConnections();

    QString socketPath_;
    QString lockPath_;
    QLocalServer server_;
};

}  // namespace korvalen
