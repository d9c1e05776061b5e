/*
 * Builds a private desktop out of separate programs and lets tests look at it and act on it. Child
 * spawns, polls and reaps one process, and run() wraps it for commands that finish by themselves.
 * The Desktop constructor starts the X server and the session bus first, because the display
 * number and bus address they print are needed by everything started later. Queries then run
 * command-line tools with that environment and parse what they print. Output travels through files
 * in temporary folders, which are read again until the expected line appears.
 */
#include "Desktop.h"

#include <QDir>
#include <QFile>
#include <QMap>
#include <QTemporaryDir>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <stdexcept>
#include <string>

namespace korvalen::test {

namespace {

// Keeps the encoded bytes alive in a container of their own, for pointersTo() to point into.
std::vector<QByteArray> bytesOf(const QStringList& texts) {
    std::vector<QByteArray> out;
    for (const QString& text : texts) {
        out.push_back(text.toLocal8Bit());
    }
    return out;
}

// Builds the null-terminated array that posix_spawnp takes for arguments and environment. The
// pointers lead into texts, which must stay alive and unchanged for as long as the result is used.
std::vector<char*> pointersTo(std::vector<QByteArray>& texts) {
    std::vector<char*> out;
    for (QByteArray& text : texts) {
        out.push_back(text.data());
    }
    out.push_back(nullptr);
    return out;
}

// The posix_spawn family returns its error number instead of setting errno, so the return value is
// all there is to test.
void check(int error, const char* step) {
    if (error != 0) {
        throw std::runtime_error(std::string(step) + ": error " + std::to_string(error));
    }
}

// Folds both ways of ending into one number, as shells do: exit code 3 stays 3, while death by
// SIGKILL (9) gives 137.
int statusOf(int raw) {
    return WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
}

}  // namespace

// A file that cannot be opened reads as empty, so callers can poll for output before the program
// has created it.
QByteArray readAll(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

Child::~Child() {
    end();
}

void Child::start(const QStringList& program, const Options& options) {
    if (pid_ != 0) {
        throw std::logic_error("a Child starts once");
    }
    // The kernel ends the child when the test dies, so nothing of a failed run stays behind.
    QStringList argv = {QStringLiteral("setpriv"), QStringLiteral("--pdeathsig"), QStringLiteral("KILL"),
                        QStringLiteral("--")};
    // setpriv replaces itself with the program in the same process, so pid_ is the program's own
    // id and signals sent to it arrive there.
    argv += program;
    std::vector<QByteArray> args = bytesOf(argv);
    std::vector<QByteArray> env = bytesOf(options.environment);
    std::vector<char*> argp = pointersTo(args);
    std::vector<char*> envp = pointersTo(env);
    const QByteArray folder = QFile::encodeName(options.folder);
    const QByteArray output =
        options.output.isEmpty() ? QByteArray("/dev/null") : QFile::encodeName(options.output);

    posix_spawn_file_actions_t actions;
    check(posix_spawn_file_actions_init(&actions), "posix_spawn_file_actions_init");
    // Frees the actions on every way out, including a throw from one of the checks below. It is
    // set up only after the init has succeeded.
    const std::unique_ptr<posix_spawn_file_actions_t, int (*)(posix_spawn_file_actions_t*)> owned(
        &actions, posix_spawn_file_actions_destroy);
    check(posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0), "addopen");
    // Appending lets several programs share one output file without overwriting each other, as the
    // window manager and the compositor do with the desktop log.
    check(posix_spawn_file_actions_addopen(&actions, 1, output.constData(), O_WRONLY | O_CREAT | O_APPEND,
                                           0644),
          "addopen");
    // The actions run in the child in the order they were added, so descriptor 1 must already be
    // the output file when it is copied to 2.
    check(posix_spawn_file_actions_adddup2(&actions, 1, 2), "adddup2");
    check(posix_spawn_file_actions_addclosefrom_np(&actions, 3), "addclosefrom_np");
    // Comes after the output file is opened, so a relative output path is resolved against the
    // test's folder and not the child's.
    if (!folder.isEmpty()) {
        check(posix_spawn_file_actions_addchdir_np(&actions, folder.constData()), "addchdir_np");
    }
    // setpriv is found on the test's own PATH.
    check(posix_spawnp(&pid_, argp[0], &actions, nullptr, argp.data(), envp.data()),
          ("posix_spawnp " + program.join(QLatin1Char(' ')).toStdString()).c_str());
}

// Polls instead of blocking, and keeps the status, because a process can be reaped only once;
// later calls return the stored value. A child that was never started gives nothing, and a limit
// of zero still polls.
std::optional<int> Child::waitFor(std::chrono::milliseconds limit) {
    if (status_ || pid_ == 0) {
        return status_;
    }
    waitUntil(
        [this] {
            int raw = 0;
            if (::waitpid(pid_, &raw, WNOHANG) == pid_) {
                status_ = statusOf(raw);
            }
            return status_.has_value();
        },
        limit);
    return status_;
}

// Not a pure query: if the child has just ended, this call reaps it and stores its status.
bool Child::running() {
    return pid_ != 0 && !waitFor(0ms);
}

// Can be called repeatedly, and on a child that never started. Signals go only to a process not
// yet reaped, whose id the system cannot have given to another.
void Child::end() {
    if (!running()) {
        return;
    }
    ::kill(pid_, SIGTERM);
    if (!waitFor(3s)) {
        ::kill(pid_, SIGKILL);
        // SIGKILL cannot be caught, so this wait may block; it collects the status and leaves no
        // zombie.
        int raw = 0;
        ::waitpid(pid_, &raw, 0);
        status_ = statusOf(raw);
    }
}

Ran run(const QStringList& program, const QStringList& environment, std::chrono::milliseconds limit) {
    // Declared before the child, so the folder is removed only after the child has ended. A file
    // also spares the caller from draining a pipe while it waits.
    QTemporaryDir dir;
    const QString output = dir.filePath(QStringLiteral("output"));
    Child child;
    child.start(program, {environment, QString(), output});
    Ran ran;
    if (const std::optional<int> status = child.waitFor(limit)) {
        ran.status = *status;
    } else {
        // The status stays -1 here although end() collects one, which keeps a timeout apart from a
        // normal exit. Whatever was written until then is still returned.
        child.end();
    }
    ran.output = readAll(output);
    return ran;
}

// --- the desktop ---

namespace {

// The children get only these variables, so the DISPLAY and session bus of whoever runs the tests
// do not leak in. Unset ones are left out rather than passed empty.
QStringList inherited() {
    QStringList out;
    for (const char* name :
         {"PATH", "LANG", "ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "LSAN_OPTIONS"}) {
        if (qEnvironmentVariableIsSet(name)) {
            out.push_back(QString::fromLatin1(name) + QLatin1Char('=') + qEnvironmentVariable(name));
        }
    }
    return out;
}

}  // namespace

// If a step throws, the destructor of Desktop does not run, but those of its Child members do, and
// they end whatever was already started.
Desktop::Desktop() {
    const QString log = folder_.filePath(QStringLiteral("desktop.log"));
    const QString displayFile = folder_.filePath(QStringLiteral("display"));

    // Xvfb picks a free display and writes its number to its standard output.
    server_.start({QStringLiteral("Xvfb"), QStringLiteral("-displayfd"), QStringLiteral("1"),
                   QStringLiteral("-screen"), QStringLiteral("0"), QStringLiteral("1280x1024x24"),
                   QStringLiteral("-nolisten"), QStringLiteral("tcp"), QStringLiteral("-noreset")},
                  {inherited(), QString(), displayFile});
    // Its diagnostics go to the same file; the number is a line of its own.
    const auto number = [&] {
        // Only a line that is a number as a whole counts, so text among the diagnostics is passed
        // over. A line "99" makes the display ":99".
        for (const QByteArray& line : readAll(displayFile).split('\n')) {
            bool ok = false;
            if (const int n = line.trimmed().toInt(&ok); ok && n >= 0) {
                return n;
            }
        }
        return -1;
    };
    if (!waitUntil([&] { return number() >= 0; }, 20s)) {
        throw std::runtime_error("Xvfb did not come up (scripts/deps installs it): " +
                                 readAll(displayFile).toStdString());
    }
    display_ = QStringLiteral(":%1").arg(number());

    const QString addressFile = folder_.filePath(QStringLiteral("bus"));
    bus_.start({QStringLiteral("dbus-daemon"), QStringLiteral("--session"), QStringLiteral("--nofork"),
                QStringLiteral("--print-address=1")},
               {inherited(), QString(), addressFile});
    // Again a line of its own among the diagnostics.
    const auto address = [&] {
        for (const QByteArray& line : readAll(addressFile).split('\n')) {
            if (line.startsWith("unix:")) {
                return QString::fromUtf8(line.trimmed());
            }
        }
        return QString();
    };
    if (!waitUntil([&] { return !address().isEmpty(); }, 10s)) {
        throw std::runtime_error("dbus-daemon did not come up: " + readAll(addressFile).toStdString());
    }
    busAddress_ = address();

    // environment() is complete only from here on, with both display_ and busAddress_ set.
    const QStringList env = inherited() + environment();
    windowManager_.start({QStringLiteral("openbox"), QStringLiteral("--sm-disable")}, {env, QString(), log});
    compositor_.start({QStringLiteral("xcompmgr")}, {env, QString(), log});
    // The window manager is there once it has put its check window on the root.
    if (!waitUntil(
            [&] {
                // xprop prints "window id" only when the property holds a window; otherwise its
                // message lacks those words and the poll goes on.
                return run({QStringLiteral("xprop"), QStringLiteral("-root"),
                            QStringLiteral("_NET_SUPPORTING_WM_CHECK")},
                           env)
                    .output.contains("window id");
            },
            10s)) {
        throw std::runtime_error("openbox did not come up");
    }
}

// Stops the display's clients while their server is still there. The member destructors that
// follow then find nothing running.
Desktop::~Desktop() {
    // Clients of the display end with it.
    compositor_.end();
    windowManager_.end();
    server_.end();
    bus_.end();
}

QStringList Desktop::environment() const {
    return {QStringLiteral("DISPLAY=") + display_, QStringLiteral("DBUS_SESSION_BUS_ADDRESS=") + busAddress_};
}

// A command that runs out of time counts as failed too, since its status is then -1.
bool Desktop::xdotool(const QStringList& arguments) const {
    return run(QStringList{QStringLiteral("xdotool")} + arguments, inherited() + environment()).status == 0;
}

// Asks xdotool for the matching ids, then for the geometry and process of each. The anchors around
// the title keep out windows that merely contain it in a longer one.
std::vector<Window> Desktop::windows(const QString& title) const {
    const QStringList env = inherited() + environment();
    const Ran found =
        run({QStringLiteral("xdotool"), QStringLiteral("search"), QStringLiteral("--onlyvisible"),
             QStringLiteral("--name"), QLatin1Char('^') + title + QLatin1Char('$')},
            env);
    std::vector<Window> out;
    for (const QByteArray& line : found.output.split('\n')) {
        // The newline after the last id leaves an empty piece at the end of the split.
        if (line.trimmed().isEmpty()) {
            continue;
        }
        Window w;
        w.id = QString::fromLatin1(line.trimmed());
        // "WINDOW=…", "X=…", "Y=…", "WIDTH=…", "HEIGHT=…", "SCREEN=…"
        const Ran geometry = run(
            {QStringLiteral("xdotool"), QStringLiteral("getwindowgeometry"), QStringLiteral("--shell"), w.id},
            env);
        QMap<QByteArray, int> values;
        for (const QByteArray& pair : geometry.output.split('\n')) {
            const qsizetype eq = pair.indexOf('=');
            // "WIDTH=640" becomes the key WIDTH with the value 640; lines without a name before
            // the sign are skipped. Keys that never appeared read as 0 below.
            if (eq > 0) {
                values[pair.left(eq)] = pair.mid(eq + 1).toInt();
            }
        }
        w.geometry =
            QRect(values.value("X"), values.value("Y"), values.value("WIDTH"), values.value("HEIGHT"));
        w.pid = run({QStringLiteral("xdotool"), QStringLiteral("getwindowpid"), w.id}, env)
                    .output.trimmed()
                    .toInt();
        out.push_back(w);
    }
    return out;
}

QImage Desktop::screenshot() const {
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("screen.png"));
    run({QStringLiteral("import"), QStringLiteral("-window"), QStringLiteral("root"), file},
        inherited() + environment(), 20s);
    // The picture is loaded into memory before the folder goes away. If no file was written, the
    // result is a null image.
    return QImage(file);
}

}  // namespace korvalen::test
