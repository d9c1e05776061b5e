#include "window/GameStart.h"

#include <QFile>

#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <stdexcept>
#include <string>

#include "platform/PlayerEnvironment.h"
#include "window/WindowLog.h"

namespace korvalen {

namespace {

void check(int error, const char* step) {
    if (error != 0) {
        throw std::runtime_error(std::string(step) + " failed with error " + std::to_string(error));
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

void makeExecutable(const QByteArray& path) {
    struct stat info {};
    if (::stat(path.constData(), &info) == 0 && S_ISREG(info.st_mode) && (info.st_mode & S_IXUSR) == 0 &&
        ::chmod(path.constData(), (info.st_mode & 07777) | S_IXUSR) != 0) {
        qCWarning(lcWindow) << "cannot make" << QFile::decodeName(path) << "executable";
    }
}

}  // namespace

// posix_spawn with the path as the program, as QProcess::startDetached would start it, but without
// handing on this process's descriptors (libcurl's sockets, the single-instance socket, the
// display's connection), which Qt 6.4's startDetached passes to the program for as long as it
// runs. The game gets the player's environment as it was when the launcher started (none of what
// the launcher or its toolkit set for themselves), a session of its own and default signal handling; the
// launcher quits right after, so the game passes to init and is never left a zombie.
bool startGame(const QString& program) {
    const QByteArray path = QFile::encodeName(program);
    makeExecutable(path);
    try {
        SpawnActions actions;
        check(posix_spawn_file_actions_addclosefrom_np(actions.get(), STDERR_FILENO + 1),
              "posix_spawn_file_actions_addclosefrom_np");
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
        QByteArray argument0 = path;
        char* const argv[] = {argument0.data(), nullptr};
        pid_t pid = 0;
        check(posix_spawn(&pid, path.constData(), actions.get(), attributes.get(), argv, playerEnvironment()),
              "posix_spawn");
        return true;
    } catch (const std::exception& e) {
        qCWarning(lcWindow) << "the game" << program << "did not start:" << e.what();
        return false;
    }
}

}  // namespace korvalen
