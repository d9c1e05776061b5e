// One set of worker threads for the two kinds of work a publication has: whole files, and the
// chunks that a large file is cut into so that its one archive is made on many cores. Chunks run
// before files, so a large file's chunks never wait behind files that have not started; files start
// in the order they were added (largest first) whenever no chunk waits. A task that waits for its
// chunks (the file driving them) runs queued chunks on its own thread meanwhile, so every thread
// compresses whether the client is many small files or one huge one, and no more threads run than
// the pool was given.
//
// Chunks in flight (queued, running, or done and not yet taken up by their file) are limited over
// the whole pool, so memory stays bounded however many large files are under way at once.
//
// Thread contract: addFile() and run() from the owning thread; addChunk(), helpUntil(), notify(),
// reserveChunk() and releaseChunk() from the tasks while run() runs. Tasks must not throw: each
// reports its own failure to whoever waits for it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

namespace korvalen {

class WorkPool {
public:
    using Task = std::function<void()>;

    // threads >= 1; chunkBudget >= 1 chunks in flight at once over all files.
    WorkPool(int threads, int chunkBudget);
    WorkPool(const WorkPool&) = delete;
    WorkPool& operator=(const WorkPool&) = delete;

    void addFile(Task task);

    // Starts the threads and returns once every file task has ended (and with it every chunk).
    // tick runs on the calling thread every interval meanwhile, and once at the end.
    void run(std::chrono::milliseconds interval, const std::function<void()>& tick);

    void addChunk(Task task);

    // Returns once done() holds; until then runs queued chunks on the calling thread, or sleeps
    // until notify() or a new chunk. done() is called with the pool's lock held: it reads only what
    // is the caller's own or atomic, and never calls back into the pool (bar chunkAvailable()).
    void helpUntil(const std::function<bool()>& done);

    // Wakes the threads in helpUntil to look at their condition again: after a chunk's result is in
    // place, or after something that ends the work early.
    void notify();

    // A place in the chunk budget, taken before a chunk is read and given back once its result is
    // used; false when the budget is spent.
    bool reserveChunk();
    void releaseChunk();
    bool chunkAvailable() const;

private:
    void work();

    const int threads_;
    const int chunkBudget_;
    std::atomic<int> chunksInFlight_{0};

    std::mutex lock_;
    std::condition_variable changed_;   // a task queued or ended, a chunk done, a budget place free
    std::condition_variable finished_;  // the last thread has left
    std::deque<Task> files_;            // guarded by lock_
    std::deque<Task> chunks_;           // guarded by lock_
    int filesRunning_ = 0;              // guarded by lock_
    int threadsRunning_ = 0;            // guarded by lock_
};

}  // namespace korvalen
