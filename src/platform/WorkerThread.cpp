#include "WorkerThread.h"

#include <QCoreApplication>
#include <QMetaObject>

#include <cstdio>

namespace korvalen {

namespace {
bool onGuiThread() {
    const QCoreApplication* app = QCoreApplication::instance();
    return app != nullptr && QThread::currentThread() == app->thread();
}
}  // namespace

WorkerThread::WorkerThread() : handOverContext_(std::make_unique<QObject>()) {}

WorkerThread::~WorkerThread() { stopAndWait(); }

void WorkerThread::stopAndWait() {
    if (isRunning()) {
        requestStop();
        waitFor();
    }
}

void WorkerThread::run() {
    try {
        execute();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "korvalen: worker ended by an unexpected error: %s\n", e.what());
    } catch (...) {
        std::fprintf(stderr, "korvalen: worker ended by an unexpected error\n");
    }
    {
        std::lock_guard lock(handOverLock_);
        finished_.store(true, std::memory_order_release);
    }
    handOverDone_.notify_all();
}

void WorkerThread::synchronize(const std::function<void()>& step) {
    if (onGuiThread()) {
        step();
        return;
    }
    std::unique_lock lock(handOverLock_);
    pendingStep_ = &step;
    stepRan_ = false;
    stepError_ = nullptr;
    QMetaObject::invokeMethod(handOverContext_.get(), [this] { runPendingStep(); }, Qt::QueuedConnection);
    handOverDone_.notify_all();  // wakes an owner waiting in waitFor()
    handOverDone_.wait(lock, [this] { return stepRan_; });
    if (stepError_) {
        std::rethrow_exception(std::exchange(stepError_, nullptr));
    }
}

void WorkerThread::runPendingStep() {
    const std::function<void()>* step = nullptr;
    {
        std::lock_guard lock(handOverLock_);
        step = std::exchange(pendingStep_, nullptr);
    }
    if (step == nullptr) {
        return;  // already served by waitFor()
    }
    std::exception_ptr error;
    try {
        (*step)();
    } catch (...) {
        error = std::current_exception();
    }
    {
        std::lock_guard lock(handOverLock_);
        stepError_ = error;
        stepRan_ = true;
    }
    handOverDone_.notify_all();
}

void WorkerThread::waitFor() {
    if (onGuiThread() && isRunning()) {
        for (;;) {
            std::unique_lock lock(handOverLock_);
            handOverDone_.wait(lock, [this] { return pendingStep_ != nullptr || finished_.load(); });
            if (pendingStep_ == nullptr) {
                break;
            }
            lock.unlock();
            runPendingStep();
        }
    }
    wait();
}

}  // namespace korvalen
