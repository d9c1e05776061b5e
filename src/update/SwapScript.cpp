#include "SwapScript.h"

#include <QFile>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>
#include <string>

#include "platform/PlayerEnvironment.h"
#include "update/UpdateLog.h"

namespace korvalen {

namespace {

class SpawnError : public std::runtime_error {
public:
    SpawnError(const char* what, int code)
        : std::runtime_error(std::string(what) + ": " + std::strerror(code)) {}
};

void check(int code, const char* what) {
    if (code != 0) {
        throw SpawnError(what, code);
    }
}

// The two posix_spawn records, each destroyed only after its init succeeded.
class SpawnActions {
public:
    SpawnActions() { check(posix_spawn_file_actions_init(&actions_), "posix_spawn_file_actions_init"); }
    ~SpawnActions() { posix_spawn_file_actions_destroy(&actions_); }
    SpawnActions(const SpawnActions&) = delete;
    SpawnActions& operator=(const SpawnActions&) = delete;
    posix_spawn_file_actions_t* get() { return &actions_; }

private:
    posix_spawn_file_actions_t actions_;
};

class SpawnAttributes {
public:
    SpawnAttributes() { check(posix_spawnattr_init(&attributes_), "posix_spawnattr_init"); }
    ~SpawnAttributes() { posix_spawnattr_destroy(&attributes_); }
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;
    posix_spawnattr_t* get() { return &attributes_; }

private:
    posix_spawnattr_t attributes_;
};

QByteArray quotedName(const QString& name) {
    return shellQuoted(QFile::encodeName(name));
}

}  // namespace

QString swapScriptName() {
    return QStringLiteral("update.sh");
}

QString swapScriptPath(const QString& exeDir) {
    return exeDir + swapScriptName();
}

QByteArray shellQuoted(const QByteArray& word) {
    QByteArray out;
    out.reserve(word.size() + 2);
    out.append('\'');
    for (const char c : word) {
        if (c == '\'') {
            out.append("'\\''");
        } else {
            out.append(c);
        }
    }
    out.append('\'');
    return out;
}

// The launcher asks the application to quit just before the script starts, so the wait is
// normally over within a second. A launcher that has not ended after the bound is left running:
// on this platform its file can be replaced all the same, since a running program keeps its own
// copy open. Moving the new build onto path first and removing the old file only after that move
// succeeded keeps a build in the folder whatever fails; with equal names the move alone replaces
// the old build in one step. The script removes itself before it becomes the new build, so a new
// build that writes a script of its own at once never loses it to this one.
QByteArray swapScriptText(const SwapScript& script) {
    const QByteArray path = quotedName(script.path);
    QByteArray text;
    text += "#!/bin/sh\n";
    text += "# Puts the launcher's new build in place once the launcher has quit, then starts it.\n";
    text += "tries=0\n";
    text += "while kill -0 " + QByteArray::number(script.launcherPid) + " 2>/dev/null && [ \"$tries\" -lt " +
            QByteArray::number(SwapScript::waitSeconds) + " ]; do\n";
    text += "    sleep 1\n";
    text += "    tries=$((tries + 1))\n";
    text += "done\n";
    if (script.swap) {
        // -T: the new build takes path's place and never goes into a folder of that name.
        const QByteArray move =
            "mv -f -T -- " + quotedName(script.path + QStringLiteral(".new")) + ' ' + path;
        if (script.exeName == script.path) {
            text += move + '\n';
        } else {
            text += "if " + move + "; then\n";
            text += "    rm -f -- " + quotedName(script.exeName) + '\n';
            text += "fi\n";
        }
    }
    text += "chmod u+x -- " + path + '\n';
    text += "rm -f -- " + quotedName(swapScriptName()) + '\n';
    text += "exec " + quotedName(QStringLiteral("./") + script.path) + '\n';
    return text;
}

bool writeSwapScript(const GameFolder& folder, const SwapScript& script) {
    const QString path = swapScriptPath(folder.exeDir());
    // kill -0 with 0 or a negative number would ask about whole process groups.
    if (script.launcherPid <= 0) {
        qCWarning(lcUpdate, "no launcher process for %s to wait for", qPrintable(path));
        return false;
    }
    try {
        folder.writeWhole(path, swapScriptText(script), std::nullopt, false);
    } catch (const FolderError& e) {
        qCWarning(lcUpdate, "%s", e.what());
        return false;
    }
    return true;
}

// posix_spawn rather than QProcess::startDetached: Qt 6.4 hands every descriptor without
// close-on-exec (libcurl's sockets among them) on to the detached program, and from there to the
// new build for as long as it runs. The script is a direct child of this process, which quits
// right after starting it, so nobody is left to reap it as a zombie: it passes to init.
bool startSwapScript(const QString& exeDir) {
    try {
        SpawnActions actions;
        check(posix_spawn_file_actions_addclosefrom_np(actions.get(), STDERR_FILENO + 1),
              "posix_spawn_file_actions_addclosefrom_np");
        check(posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0),
              "posix_spawn_file_actions_addopen");
        check(posix_spawn_file_actions_addopen(actions.get(), STDOUT_FILENO, "/dev/null", O_WRONLY, 0),
              "posix_spawn_file_actions_addopen");
        check(posix_spawn_file_actions_adddup2(actions.get(), STDOUT_FILENO, STDERR_FILENO),
              "posix_spawn_file_actions_adddup2");
        const QByteArray dir = QFile::encodeName(exeDir);
        check(posix_spawn_file_actions_addchdir_np(actions.get(), dir.constData()),
              "posix_spawn_file_actions_addchdir_np");

        SpawnAttributes attributes;
        sigset_t none;
        sigset_t all;
        sigemptyset(&none);
        sigfillset(&all);
        check(posix_spawnattr_setsigmask(attributes.get(), &none), "posix_spawnattr_setsigmask");
        check(posix_spawnattr_setsigdefault(attributes.get(), &all), "posix_spawnattr_setsigdefault");
        check(posix_spawnattr_setflags(attributes.get(),
                                       POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF),
              "posix_spawnattr_setflags");

        char shell[] = "/bin/sh";
        QByteArray scriptArgument = "./" + QFile::encodeName(swapScriptName());
        char* const argv[] = {shell, scriptArgument.data(), nullptr};
        pid_t pid = 0;
        // The player's environment, never what the launcher set for itself: the script hands it on
        // to the new build.
        check(posix_spawn(&pid, shell, actions.get(), attributes.get(), argv, playerEnvironment()),
              "posix_spawn");
        return true;
    } catch (const std::exception& e) {
        qCWarning(lcUpdate, "cannot start %s: %s", qPrintable(swapScriptPath(exeDir)), e.what());
        return false;
    }
}

}  // namespace korvalen
