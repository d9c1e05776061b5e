// The threads that decompress: a fixed set, started once, that runs two kinds of jobs. Block jobs
// each decode one block of a large archive for a decoder that writes the blocks out in order on
// its own thread; file jobs each decode one small archive whole (decompressStream on the job's
// own devices). Block jobs go first, in the order they were posted, so a large archive's blocks
// never wait behind files that have not started, and the block a writer waits for was always
// started before any block posted after it; file jobs start in their order whenever no block
// waits.
//
// Thread contract: post() from any thread, the pool's own included. Jobs run on the pool's
// threads; a job must not throw (the process ends if one does), and must never wait for a job
// posted after it: a thread of the pool that waited for the pool could wait for ever. So a caller
// that would wait for the pool (a block decoder's writer) must not be a job of it: see
// onPoolThread(). The destructor runs what is still queued, then joins the threads; nothing may
// be posted once it has begun.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace korvalen {

class DecodePool {
public:
    enum class Lane { Block, File };
    using Job = std::function<void()>;

    explicit DecodePool(int threads = idealThreads());
    ~DecodePool();
    DecodePool(const DecodePool&) = delete;
    DecodePool& operator=(const DecodePool&) = delete;

    int threads() const { return static_cast<int>(threads_.size()); }
    void post(Job job, Lane lane);
    // True on the threads of this pool, while they run a job.
    bool onPoolThread() const;

    // The processors this process may run on (its affinity, as taskset sets it), at least 1.
    static int idealThreads();

private:
    void work();

    std::mutex lock_;
    std::condition_variable queued_;
    std::deque<Job> blocks_;  // guarded by lock_
    std::deque<Job> files_;   // guarded by lock_
    bool closing_ = false;    // guarded by lock_
    std::vector<std::thread> threads_;
};

}  // namespace korvalen
