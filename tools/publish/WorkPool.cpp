#include "WorkPool.h"

#include <thread>
#include <vector>

namespace korvalen {

WorkPool::WorkPool(int threads, int chunkBudget)
    : threads_(std::max(1, threads)), chunkBudget_(std::max(1, chunkBudget)) {}

void WorkPool::addFile(Task task) {
    std::lock_guard guard(lock_);
    files_.push_back(std::move(task));
}

void WorkPool::run(std::chrono::milliseconds interval, const std::function<void()>& tick) {
    {
        std::lock_guard guard(lock_);
        threadsRunning_ = threads_;
    }
    {
        std::vector<std::jthread> threads;
        for (int t = 0; t < threads_; ++t) {
            threads.emplace_back([this] { work(); });
        }
        std::unique_lock guard(lock_);
        while (!finished_.wait_for(guard, interval, [&] { return threadsRunning_ == 0; })) {
            guard.unlock();
            tick();
            guard.lock();
        }
    }
    tick();
}

void WorkPool::work() {
    std::unique_lock guard(lock_);
    for (;;) {
        changed_.wait(guard, [&] { return !chunks_.empty() || !files_.empty() || filesRunning_ == 0; });
        Task task;
        bool file = false;
        if (!chunks_.empty()) {
            task = std::move(chunks_.front());
            chunks_.pop_front();
        } else if (!files_.empty()) {
            task = std::move(files_.front());
            files_.pop_front();
            file = true;
            ++filesRunning_;
        } else {
            break;  // no file waits or runs, so no chunk can come any more
        }
        guard.unlock();
        task();
        task = nullptr;  // what it holds goes before the lock is taken again
        guard.lock();
        if (file && --filesRunning_ == 0) {
            changed_.notify_all();
        }
    }
    if (--threadsRunning_ == 0) {
        finished_.notify_all();
    }
}

void WorkPool::addChunk(Task task) {
    {
        std::lock_guard guard(lock_);
        chunks_.push_back(std::move(task));
    }
    // Every sleeper, not one: a thread in helpUntil whose condition already holds leaves without
    // taking the chunk, and the wake-up would be lost on it.
    changed_.notify_all();
}

void WorkPool::helpUntil(const std::function<bool()>& done) {
    std::unique_lock guard(lock_);
    while (!done()) {
        if (chunks_.empty()) {
            changed_.wait(guard);
            continue;
        }
        Task task = std::move(chunks_.front());
        chunks_.pop_front();
        guard.unlock();
        task();
        task = nullptr;
        guard.lock();
    }
}

void WorkPool::notify() {
    // Taking the lock orders this after any waiter's look at its condition, so none misses it.
    { std::lock_guard guard(lock_); }
    changed_.notify_all();
}

bool WorkPool::reserveChunk() {
    int inFlight = chunksInFlight_.load();
    while (inFlight < chunkBudget_) {
        if (chunksInFlight_.compare_exchange_weak(inFlight, inFlight + 1)) {
            return true;
        }
    }
    return false;
}

void WorkPool::releaseChunk() {
    chunksInFlight_.fetch_sub(1);
    notify();
}

bool WorkPool::chunkAvailable() const {
    return chunksInFlight_.load() < chunkBudget_;
}

}  // namespace korvalen
