// Running a worker as the window does: the test's thread plays the GUI thread and keeps its event
// loop turning (hand-overs, timers) until the worker has finished.
#pragma once

#include <QThread>

#include <chrono>

namespace korvalen::test {

// Starts thread (unless already running) and runs the event loop until it has finished.
// Returns false when it did not finish within the limit.
bool runUntilFinished(QThread& thread, std::chrono::milliseconds limit = std::chrono::seconds(60));

// Runs the event loop until predicate holds or the limit passes; returns the predicate's value.
template <typename Predicate>
bool spinUntil(Predicate predicate, std::chrono::milliseconds limit = std::chrono::seconds(30));

void processEventsFor(std::chrono::milliseconds span);

}  // namespace korvalen::test

#include <QCoreApplication>
#include <QElapsedTimer>

template <typename Predicate>
bool korvalen::test::spinUntil(Predicate predicate, std::chrono::milliseconds limit) {
    QElapsedTimer clock;
    clock.start();
    while (!predicate()) {
        if (clock.elapsed() > limit.count()) {
            return predicate();
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}
