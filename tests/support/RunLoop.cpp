/*
 * Turns the calling thread's event loop while a worker runs or a span passes.
 */
#include "RunLoop.h"

#include <QDeadlineTimer>
#include <QEventLoop>
#include <QTimer>

namespace korvalen::test {

bool runUntilFinished(QThread& thread, std::chrono::milliseconds limit) {
    QEventLoop loop;
    // Queued, so a worker that finishes before exec() still ends the loop: the quit waits in this
    // thread's queue.
    QObject::connect(&thread, &QThread::finished, &loop, &QEventLoop::quit, Qt::QueuedConnection);
    QTimer::singleShot(limit, &loop, &QEventLoop::quit);
    if (!thread.isRunning() && !thread.isFinished()) {
        thread.start();
    }
    if (!thread.isFinished()) {
        loop.exec();
    }
    // After the limit the worker gets one more second.
    const bool done = thread.wait(QDeadlineTimer(1000));
    QCoreApplication::processEvents();  // let the last queued hand-overs drain
    return done;
}

void processEventsFor(std::chrono::milliseconds span) {
    QEventLoop loop;
    QTimer::singleShot(span, &loop, &QEventLoop::quit);
    loop.exec();
}

}  // namespace korvalen::test
