// A worker thread in the shape the update run expects: created suspended, started explicitly,
// stopped by request, awaited, and able to hand a step over to the GUI thread and wait for it.
//
// Thread contract: construct, start(), requestStop(), waitFor() and destroy on the GUI thread
// (the thread of QCoreApplication). synchronize() is called from the worker itself. finished()
// and stopRequested() may be read from any thread.
#pragma once

#include <QThread>

#include <atomic>
#include <functional>

namespace korvalen {

class WorkerThread : public QThread {
public:
    WorkerThread();
    // Asks a running worker to stop and waits for it. A subclass whose execute() uses its own
    // members calls stopAndWait() in its destructor, before those members are gone.
    ~WorkerThread() override;

    WorkerThread(const WorkerThread&) = delete;
    WorkerThread& operator=(const WorkerThread&) = delete;

    void requestStop() { requestInterruption(); }
    bool stopRequested() const { return isInterruptionRequested(); }

    // True once execute() has returned (normally or by an exception).
    bool finished() const { return finished_.load(std::memory_order_acquire); }

    // Waits until execute() has returned. On the GUI thread the hand-overs that any worker makes
    // meanwhile are run here, so a worker blocked in synchronize() (or one that waits in turn for
    // another worker blocked there) can never deadlock its owner.
    void waitFor();

    // requestStop() and waitFor() when the worker is running.
    void stopAndWait();

protected:
    virtual void execute() = 0;

    // Runs step on the GUI thread and returns after it ran; an exception thrown by the step is
    // rethrown here. Called on the GUI thread itself, the step runs directly.
    void synchronize(const std::function<void()>& step);

private:
    void run() final;

    std::atomic<bool> finished_{false};
};

}  // namespace korvalen
