#include "WorkerThread.h"

#include <QCoreApplication>
#include <QMetaObject>

#include <condition_variable>
#include <deque>
#include <mutex>

#include "platform/PlatformLog.h"

namespace korvalen {

namespace {

bool onGuiThread() {
    const QCoreApplication* app = QCoreApplication::instance();
    return app != nullptr && QThread::currentThread() == app->thread();
}

// The hand-overs of all workers pass through one queue, so that the GUI thread can serve every
// one of them while it waits for a worker, whichever worker is blocked.
class HandOverQueue {
public:
    struct Pending {
        const std::function<void()>* step;
        bool ran = false;
        std::exception_ptr error;
    };

    static HandOverQueue& instance() {
        static HandOverQueue queue;
        return queue;
    }

    // Worker side: queue the step, wake the GUI thread, wait until the step ran.
    void handOver(const std::function<void()>& step) {
        Pending pending{&step, false, nullptr};
        std::unique_lock lock(lock_);
        pending_.push_back(&pending);
        QMetaObject::invokeMethod(
            QCoreApplication::instance(), [] { instance().serve(); }, Qt::QueuedConnection);
        changed_.notify_all();
        changed_.wait(lock, [&pending] { return pending.ran; });
        if (pending.error) {
            std::rethrow_exception(pending.error);
        }
    }

    // GUI side: run every queued step.
    void serve() {
        std::unique_lock lock(lock_);
        while (!pending_.empty()) {
            Pending* pending = pending_.front();
            pending_.pop_front();
            lock.unlock();
            try {
                (*pending->step)();
            } catch (...) {
                pending->error = std::current_exception();
            }
            lock.lock();
            pending->ran = true;
            changed_.notify_all();
        }
    }

    // GUI side: serve hand-overs until done() holds.
    template <typename Done>
    void serveUntil(Done done) {
        std::unique_lock lock(lock_);
        for (;;) {
            changed_.wait(lock, [&] { return !pending_.empty() || done(); });
            if (pending_.empty()) {
                return;
            }
            lock.unlock();
            serve();
            lock.lock();
        }
    }

    // Worker side: announce that a worker has finished, under the queue's lock so that a GUI
    // thread about to wait cannot miss it.
    void announce(std::atomic<bool>& flag) {
        std::lock_guard lock(lock_);
        flag.store(true, std::memory_order_release);
        changed_.notify_all();
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    std::deque<Pending*> pending_;  // guarded by lock_
};

}  // namespace

WorkerThread::WorkerThread() = default;

WorkerThread::~WorkerThread() {
    stopAndWait();
}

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
        qCWarning(lcPlatform, "worker ended by an unexpected error: %s", e.what());
    } catch (...) {
        qCWarning(lcPlatform, "worker ended by an unexpected error");
    }
    HandOverQueue::instance().announce(finished_);
}

void WorkerThread::synchronize(const std::function<void()>& step) {
    if (onGuiThread()) {
        step();
        return;
    }
    HandOverQueue::instance().handOver(step);
}

void WorkerThread::waitFor() {
    // Taking the queue's lock even when the worker has just ended orders its last writes before ours.
    if (onGuiThread() && (isRunning() || finished())) {
        HandOverQueue::instance().serveUntil([this] { return finished_.load(std::memory_order_acquire); });
    }
    wait();
    // QThread::wait() orders the worker's writes before ours, but the thread sanitizer cannot see
    // inside Qt; the flag's acquire shows it the same ordering.
    (void)finished_.load(std::memory_order_acquire);
}

}  // namespace korvalen
