// The shell script that puts the launcher's new build in place once the launcher has quit.
//
// A running launcher leaves replacing and restarting itself to update.sh in its folder, run by
// /bin/sh on its own: the script waits until the launcher's process has ended, moves path + ".new"
// onto path (dropping the old build), removes itself and starts the new build. Every name comes
// from outside (the manifest, the file system), so each one is written as one single-quoted word:
// no byte of a name can end the word or run a command.
//
// Thread contract: free of shared state; any thread may call these, the update thread does.
#pragma once

#include <QByteArray>
#include <QString>
#include <QtGlobal>

#include "update/GameFolder.h"

namespace korvalen {

struct SwapScript {
    // The launcher process to wait for; the wait gives up after waitSeconds.
    qint64 launcherPid = 0;
    // The running launcher's file name, directly in exeDir.
    QString exeName;
    // The new build's file name, directly in exeDir; path + ".new" is moved onto it.
    QString path;
    // False leaves out the swap (path + ".new" did not exist when the script was written); the
    // script then only starts path.
    bool swap = true;

    static constexpr int waitSeconds = 30;
};

// "update.sh", the script's name in exeDir.
QString swapScriptName();
// exeDir + "update.sh"; exeDir ends with "/".
QString swapScriptPath(const QString& exeDir);

// word as one single-quoted shell word: ' becomes '\'' and nothing else is touched.
QByteArray shellQuoted(const QByteArray& word);

// The script's bytes: POSIX sh, LF line ends, names in the file system's encoding.
QByteArray swapScriptText(const SwapScript& script);

// Writes the game folder's "update.sh" whole, through its work folder and a rename (a link there is
// replaced, never followed). False (with a diagnostic) when it cannot be written or launcherPid is
// not a process id; an older script is then left as it was.
bool writeSwapScript(const GameFolder& folder, const SwapScript& script);

// Starts /bin/sh on exeDir + "update.sh" with exeDir as its working directory, detached: a session
// of its own with no controlling terminal, standard streams on /dev/null, default signal handling,
// none of this process's other file descriptors, and the environment the player started the
// launcher with (playerEnvironment()). False (with a diagnostic) when it could not
// be started.
bool startSwapScript(const QString& exeDir);

}  // namespace korvalen
