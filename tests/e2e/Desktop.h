// A desktop of the end-to-end tests' own: an X server (Xvfb) with a window manager (openbox) and
// a compositor (xcompmgr), a private session bus, and the programs the tests start on it, each a
// child of the test process ended by its id (and by the kernel, should the test itself die).
#pragma once

#include <QByteArray>
#include <QImage>
#include <QPoint>
#include <QRect>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <vector>

namespace korvalen::test {

using namespace std::chrono_literals;

// A program started with posix_spawn (QProcess's own way of forking gives the thread sanitizer a
// false picture of the process), in a folder, with an environment and output files of its own.
class Child {
public:
    struct Options {
        QStringList environment;  // NAME=value
        QString folder;           // empty: the test's own
        QString output;           // standard output and error; empty: /dev/null
    };

    Child() = default;
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // Throws std::runtime_error when it cannot be started.
    void start(const QStringList& program, const Options& options);
    // The exit status (128 + signal for a signal) once it has ended within limit.
    std::optional<int> waitFor(std::chrono::milliseconds limit);
    bool running();
    // SIGTERM, then SIGKILL if it does not end at once; reaped either way.
    void end();
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = 0;
    std::optional<int> status_;
};

// Runs a program to its end; its standard output, and its exit status (-1 when it did not end
// within limit and was killed).
struct Ran {
    int status = -1;
    QByteArray output;
};
Ran run(const QStringList& program, const QStringList& environment, std::chrono::milliseconds limit = 10s);

// Waits for predicate, trying again every few milliseconds; its last value.
template <typename Predicate>
bool waitUntil(Predicate predicate, std::chrono::milliseconds limit);

QByteArray readAll(const QString& path);

// One top-level window as the X server has it.
struct Window {
    QString id;
    QRect geometry;  // on the screen
    pid_t pid = 0;
};

class Desktop {
public:
    // Throws std::runtime_error when a part does not come up.
    Desktop();
    ~Desktop();
    Desktop(const Desktop&) = delete;
    Desktop& operator=(const Desktop&) = delete;

    // DISPLAY and DBUS_SESSION_BUS_ADDRESS, for what runs on this desktop.
    QStringList environment() const;
    const QString& busAddress() const { return busAddress_; }

    // The mapped top-level windows titled exactly title, in stacking order.
    std::vector<Window> windows(const QString& title) const;
    // The whole screen.
    QImage screenshot() const;
    // xdotool with these arguments; false when it failed.
    bool xdotool(const QStringList& arguments) const;

private:
    QTemporaryDir folder_;  // outlives the programs that write into it
    QString display_;
    QString busAddress_;
    Child server_;
    Child windowManager_;
    Child compositor_;
    Child bus_;
};

}  // namespace korvalen::test

#include <thread>

template <typename Predicate>
bool korvalen::test::waitUntil(Predicate predicate, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!predicate()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return predicate();
        }
        std::this_thread::sleep_for(20ms);
    }
    return true;
}
