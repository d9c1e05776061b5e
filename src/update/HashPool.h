// The local check's reading of the game folder, spread over threads and ahead of its walk: each
// entry's file is looked at (whether a regular file lies there, and its size) and, where the walk
// compares digests, hashed, while the walk takes the outcomes one entry after another in the
// list's order. The walk decides which entries are hashed, as each comes within the look-ahead: a
// fixed window of entries, so that what the pool holds does not grow with the list. Within it,
// large files (by the size the manifest gives) are started first, largest first, as they decide
// how long the check takes when there are cores to spare; the rest go in the list's order.
//
// Files are reached as the game folder reaches them: the folders on the way are entered without
// leaving the folder, and a link as the last component is never read. Such a link still counts as
// a file when it leads to one (as it would for anyone opening the path), but as one that cannot
// be read, so its entry is transferred, which puts a real file in the link's place.
//
// Thread contract: construct, use and destroy on one thread (the update thread). The pool's own
// threads read the work list and the game folder only; the list must not change while the pool
// lives. Destruction stops what is outstanding and waits for every thread of the pool.
#pragma once

#include <QtGlobal>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "update/GameFolder.h"
#include "update/Manifest.h"

namespace korvalen {

class HashPool {
public:
    // What the walk needs of an entry: whether its file exists, or that and whether it matches.
    enum class Need { Look, Hash };
    using NeedOf = std::function<Need(const File&)>;

    struct Look {
        bool exists = false;  // a regular file (or a link to one) lies at the entry's path
        qint64 size = 0;      // its size when it exists
    };

    // threads: how many threads look and hash; 1 does it all on the calling thread, as the walk
    // reaches each entry. stopped is asked between reads, from every thread of the pool; once it
    // returns true, what is outstanding counts as missing or unreadable, without a read.
    HashPool(const GameFolder& folder, const WorkList& files, NeedOf needOf, int threads,
             std::function<bool()> stopped);
    ~HashPool();
    HashPool(const HashPool&) = delete;
    HashPool& operator=(const HashPool&) = delete;

    // The name each thread of the pool bears.
    static constexpr const char* threadName() { return "korvalen-hash"; }

    // Entries are taken in the list's order, each once: look(i), then matches(i).
    // How entry i's file was found; waits until it has been looked at.
    Look look(qsizetype i);
    // Whether entry i's file was read whole and matches every digest its entry names (false for
    // an entry that is only looked at); waits until it has been hashed. Ends entry i, so that
    // the look-ahead moves on.
    bool matches(qsizetype i);

private:
    struct Slot;
    struct Task {
        qint64 size;  // the entry's, as the manifest gives it
        qsizetype index;
        int lane;
    };
    struct Smaller {
        bool operator()(const Task& a, const Task& b) const;
    };
    class Reader;

    // Gives the entries up to end to the pool.
    void admit(qsizetype end);
    void work();
    void run(const Task& task, Reader& reader);
    bool stopping() const;
    Slot& slot(qsizetype index);

    const GameFolder& folder_;
    const WorkList& files_;
    const NeedOf needOf_;
    const std::function<bool()> stopped_;
    const qsizetype window_;
    std::unique_ptr<Slot[]> slots_;  // entry i in slots_[i % window_] while it is in the look-ahead
    qsizetype admitted_ = 0;         // entries below this have been given to the pool
    int plannedWorkers_ = 0;
    std::vector<Task> admitting_;
    // Without threads: the calling thread's reader, and the entry it is at.
    std::unique_ptr<Reader> inline_;
    Need inlineNeed_ = Need::Look;
    Look inlineLook_;

    std::mutex queueLock_;
    std::condition_variable workAvailable_;
    // What no thread has taken yet: large files in a heap by size, the rest in the list's order.
    std::vector<Task> large_;             // guarded by queueLock_
    std::deque<Task> small_;              // guarded by queueLock_
    int idle_ = 0;                        // threads waiting for work; guarded by queueLock_
    std::atomic<qsizetype> awaited_{-1};  // the entry the walk is at
    std::atomic<bool> ending_{false};
    std::vector<std::thread> workers_;
};

}  // namespace korvalen
