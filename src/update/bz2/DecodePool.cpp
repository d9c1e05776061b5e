/*
 * Worker threads share two queues, one mutex and one condition variable. post() appends a job and
 * wakes one thread; work() takes the front of the block queue, or of the file queue when no block
 * waits, and runs it with the mutex released. The destructor raises the closing flag, and a thread
 * leaves its loop only once both queues are empty.
 */
#include "DecodePool.h"

#include <sched.h>

#include <algorithm>

namespace korvalen {

namespace {

thread_local const DecodePool* currentPool = nullptr;

}  // namespace

DecodePool::DecodePool(int threads) {
    // A count of zero or less still starts one thread, so posted jobs have somewhere to run.
    const int count = std::max(1, threads);
    threads_.reserve(static_cast<std::size_t>(count));
    for (int t = 0; t < count; ++t) {
        threads_.emplace_back([this] { work(); });
    }
}

DecodePool::~DecodePool() {
    {
        std::lock_guard guard(lock_);
        closing_ = true;
    }
    queued_.notify_all();
    for (std::thread& thread : threads_) {
        thread.join();
    }
}

void DecodePool::post(Job job, Lane lane) {
    {
        std::lock_guard guard(lock_);
        (lane == Lane::Block ? blocks_ : files_).push_back(std::move(job));
    }
    queued_.notify_one();
}

bool DecodePool::onPoolThread() const {
    return currentPool == this;
}

int DecodePool::idealThreads() {
    cpu_set_t set;
    CPU_ZERO(&set);
    // The call fails when the kernel's mask is larger than cpu_set_t; the fallback may report 0,
    // which max() lifts to 1.
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        return std::max(1, CPU_COUNT(&set));
    }
    return std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
}

void DecodePool::work() {
    currentPool = this;
    std::unique_lock guard(lock_);
    for (;;) {
        queued_.wait(guard, [&] { return !blocks_.empty() || !files_.empty() || closing_; });
        std::deque<Job>& lane = !blocks_.empty() ? blocks_ : files_;
        if (lane.empty()) {
            break;  // closing, and nothing is left to run
        }
        Job job = std::move(lane.front());
        lane.pop_front();
        guard.unlock();
        job();
        job = nullptr;  // what it holds goes before the lock is taken again
        guard.lock();
    }
}

}  // namespace korvalen
