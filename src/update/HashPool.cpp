#include "update/HashPool.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFile>

#include <algorithm>
#include <optional>
#include <system_error>
#include <utility>

#include "platform/Digest.h"

namespace korvalen {

namespace {

// How far ahead of the walk the pool may look, in entries: far enough that the large files of a
// client are found and started first, small enough that what is held stays a fixed few hundred
// kilobytes however long the list.
constexpr qsizetype kWindow = 4096;
constexpr qsizetype kAdmitTogether = kWindow / 16;

// Stages of an entry in the look-ahead.
constexpr int kWaiting = 0;
constexpr int kLooked = 1;
constexpr int kDone = 2;

// Lanes of an entry: one thread does everything the entry needs, or a large file with both
// digests is read twice at once, its MD5 on one thread and its SHA-256 on another, because MD5
// cannot be spread and a large file would otherwise be the last thing the check waits for.
constexpr int kWhole = 0;
constexpr int kMd5Lane = 1;
constexpr int kSha256Lane = 2;
constexpr qint64 kTwoLaneBytes = qint64(4) << 20;
// Files from this size up (as the manifest gives it, the archive's) are started largest first, the
// rest in the list's order, as the walk wants them.
constexpr qint64 kLargeBytes = qint64(1) << 20;
constexpr std::size_t kSmallTogether = 16;
// Below this the second read costs more than the lane gives: every core is busy anyway.
constexpr int kTwoLaneThreads = 3;

// Beyond this the read ahead of the kernel, not the request of a reader, sets the pace.
constexpr qint64 kSequentialBytes = qint64(1) << 20;

}  // namespace

struct HashPool::Slot {
    std::atomic<int> stage{kWaiting};
    std::atomic<int> lanesLeft{0};
    std::atomic<bool> differs{false};
    Need need = Need::Look;
    Look look;  // written by the looking lane before stage becomes kLooked
};

// Opens and reads the files of one thread, with that thread's digest contexts.
class HashPool::Reader {
public:
    explicit Reader(const GameFolder& folder) : folder_(folder) {}

    // How the entry's file is found; with open set, a regular file stays open for matches().
    Look look(const File& entry, bool open) {
        file_ = UniqueFd();
        Look found;
        QByteArray name;
        const int at = folderOf(entry, name);
        if (at < 0) {
            return found;  // a folder on the way is missing, leads outside or is no folder
        }
        struct stat info {};
        if (open) {
            UniqueFd fd(
                ::openat(at, name.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
            if (fd) {
                if (::fstat(fd.get(), &info) == 0 && S_ISREG(info.st_mode)) {
                    found = Look{true, info.st_size};
                    if (info.st_size > kSequentialBytes) {
                        ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
                    }
                    file_ = std::move(fd);
                }
                return found;
            }
        }
        // Not to be read, or it cannot be: a link to a file, or a file without read access.
        if (::fstatat(at, name.constData(), &info, 0) == 0 && S_ISREG(info.st_mode)) {
            found = Look{true, info.st_size};
        }
        return found;
    }

    // Whether the file that look() left open matches the entry's digests, those asked for.
    bool matches(const File& entry, bool md5, bool sha256, const std::function<bool()>& stopped) {
        const UniqueFd file = std::move(file_);
        if (!file) {
            return false;
        }
        if (!digester_) {
            digester_.emplace();
        }
        const std::optional<FileDigests> digests = digester_->digestsOf(file.get(), md5, sha256, stopped);
        return digests && (!md5 || digests->md5 == entry.hash) &&
               (!sha256 || digests->sha256 == entry.sha256);
    }

private:
    // The open folder that holds the entry's file, and the file's name in it; -1 when there is
    // none. The folders come from the game folder, which opens them one step at a time; those
    // opened last are kept, since entries mostly lie beside others, and every open and close of
    // the process takes one lock that all its threads share.
    int folderOf(const File& entry, QByteArray& name) {
        QByteArray relative = QFile::encodeName(entry.path);
        relative.replace('\\', '/');
        const qsizetype cut = relative.lastIndexOf('/');
        const QByteArray key = cut < 0 ? QByteArray() : relative.left(cut);
        name = relative.mid(cut + 1);
        // A name such as "." puts the file elsewhere than in the folder before it.
        const bool plain = !name.isEmpty() && name != "." && name != "..";
        if (plain) {
            for (auto known = folders_.begin(); known != folders_.end(); ++known) {
                if (known->key == key) {
                    std::rotate(known, known + 1, folders_.end());
                    return folders_.back().fd.get();
                }
            }
        }
        GameFolder::Place place;
        try {
            place = folder_.place(localPath(folder_.exeDir(), entry.path), false);
        } catch (const FolderError&) {
            return -1;
        }
        name = place.name;
        if (!plain) {
            oddFolder_ = std::move(place.folder);
            return oddFolder_.get();
        }
        if (folders_.size() == kFoldersKept) {
            folders_.erase(folders_.begin());
        }
        folders_.push_back(Folder{key, std::move(place.folder)});
        return folders_.back().fd.get();
    }

    struct Folder {
        QByteArray key;  // the path below exeDir as the entry wrote it
        UniqueFd fd;
    };
    static constexpr std::size_t kFoldersKept = 8;

    const GameFolder& folder_;
    std::vector<Folder> folders_;  // the one used last at the end
    UniqueFd oddFolder_;
    std::optional<FileDigester> digester_;
    UniqueFd file_;
};

bool HashPool::Smaller::operator()(const Task& a, const Task& b) const {
    if (a.size != b.size) {
        return a.size < b.size;
    }
    if (a.index != b.index) {
        return a.index > b.index;
    }
    return a.lane > b.lane;
}

HashPool::HashPool(const GameFolder& folder, const WorkList& files, NeedOf needOf, int threads,
                   std::function<bool()> stopped)
    : folder_(folder),
      files_(files),
      needOf_(std::move(needOf)),
      stopped_(std::move(stopped)),
      window_(std::min(kWindow, files.size())) {
    const qsizetype workers = std::min<qsizetype>(threads, files.size());
    if (workers > 1) {
        slots_ = std::make_unique<Slot[]>(static_cast<std::size_t>(window_));
        plannedWorkers_ = static_cast<int>(workers);
        admit(window_);
        try {
            for (qsizetype n = 0; n < workers; ++n) {
                workers_.emplace_back([this] { work(); });
                // Named, so that a thread of the pool can be told from others in a listing or a
                // profile.
                ::pthread_setname_np(workers_.back().native_handle(), threadName());
            }
        } catch (const std::system_error&) {
            // Fewer threads than asked for still do it all; none at all leaves it to this one.
        }
    }
    if (workers_.empty()) {
        inline_ = std::make_unique<Reader>(folder_);
    }
}

HashPool::~HashPool() {
    ending_.store(true);
    { const std::lock_guard lock(queueLock_); }
    workAvailable_.notify_all();
    for (std::thread& worker : workers_) {
        worker.join();
    }
}

HashPool::Slot& HashPool::slot(qsizetype index) {
    return slots_[static_cast<std::size_t>(index % window_)];
}

bool HashPool::stopping() const {
    return ending_.load(std::memory_order_relaxed) || (stopped_ && stopped_());
}

void HashPool::admit(qsizetype end) {
    std::vector<Task>& tasks = admitting_;
    tasks.clear();
    for (; admitted_ < end; ++admitted_) {
        const qsizetype index = admitted_;
        const File& entry = files_.at(index);
        Slot& s = slot(index);
        s.need = needOf_(entry);
        s.look = Look{};
        s.differs.store(false, std::memory_order_relaxed);
        s.stage.store(kWaiting, std::memory_order_relaxed);
        const bool twoLanes = s.need == Need::Hash && !entry.sha256.isEmpty() &&
                              entry.size >= kTwoLaneBytes && plannedWorkers_ >= kTwoLaneThreads;
        s.lanesLeft.store(twoLanes ? 2 : 1, std::memory_order_relaxed);
        if (twoLanes) {
            tasks.push_back(Task{entry.size, index, kMd5Lane});
            tasks.push_back(Task{entry.size, index, kSha256Lane});
        } else {
            tasks.push_back(Task{entry.size, index, kWhole});
        }
    }
    if (tasks.empty()) {
        return;
    }
    int waiting = 0;
    {
        const std::lock_guard lock(queueLock_);
        for (const Task& task : tasks) {
            if (task.size >= kLargeBytes) {
                large_.push_back(task);
                std::push_heap(large_.begin(), large_.end(), Smaller());
            } else {
                small_.push_back(task);
            }
        }
        waiting = idle_;
    }
    if (waiting > 0) {
        workAvailable_.notify_all();
    }
}

void HashPool::work() {
    Reader reader(folder_);
    std::vector<Task> taken;
    for (;;) {
        taken.clear();
        {
            std::unique_lock lock(queueLock_);
            while (large_.empty() && small_.empty() && !ending_.load()) {
                ++idle_;
                workAvailable_.wait(lock);
                --idle_;
            }
            if (ending_.load()) {
                return;
            }
            // Large files first, unless the walk waits for the small file that is next.
            if (!large_.empty() &&
                (small_.empty() || small_.front().index != awaited_.load(std::memory_order_relaxed))) {
                std::pop_heap(large_.begin(), large_.end(), Smaller());
                taken.push_back(large_.back());
                large_.pop_back();
            } else {
                // Several small files at a time, so that the threads do not queue up for the lock, but
                // not so many that one thread holds what the others could do meanwhile.
                const std::size_t share = small_.size() / static_cast<std::size_t>(plannedWorkers_);
                const std::size_t count = std::clamp<std::size_t>(share, 1, kSmallTogether);
                taken.assign(small_.begin(), small_.begin() + static_cast<std::ptrdiff_t>(count));
                small_.erase(small_.begin(), small_.begin() + static_cast<std::ptrdiff_t>(count));
            }
        }
        for (const Task& task : taken) {
            run(task, reader);
        }
    }
}

void HashPool::run(const Task& task, Reader& reader) {
    Slot& s = slot(task.index);
    const File& entry = files_.at(task.index);
    const bool hash = s.need == Need::Hash;
    const bool sha256 = hash && !entry.sha256.isEmpty();
    const auto stopped = [this] { return stopping(); };
    bool looked = false;
    bool same = false;
    const auto publish = [&](const Look& found) {
        s.look = found;
        looked = true;
        s.stage.store(kLooked, std::memory_order_release);
        s.stage.notify_all();
    };
    try {
        if (!stopping()) {
            if (task.lane == kSha256Lane) {
                same = reader.look(entry, true).exists && reader.matches(entry, false, true, stopped);
            } else {
                const Look found = reader.look(entry, hash);
                publish(found);
                same = hash && found.exists &&
                       reader.matches(entry, true, task.lane == kWhole && sha256, stopped);
            }
        }
    } catch (const std::exception&) {
        // No memory, or no digest: the file counts as one that could not be read.
        same = false;
    }
    if (task.lane != kSha256Lane && !looked) {
        publish(Look{});
    }
    if (hash && !same) {
        s.differs.store(true, std::memory_order_relaxed);
    }
    if (s.lanesLeft.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        s.stage.store(kDone, std::memory_order_release);
        s.stage.notify_all();
    }
}

HashPool::Look HashPool::look(qsizetype i) {
    if (inline_) {
        inlineNeed_ = needOf_(files_.at(i));
        inlineLook_ = stopping() ? Look{} : inline_->look(files_.at(i), inlineNeed_ == Need::Hash);
        return inlineLook_;
    }
    Slot& s = slot(i);
    awaited_.store(i, std::memory_order_relaxed);
    for (int stage = s.stage.load(std::memory_order_acquire); stage < kLooked;
         stage = s.stage.load(std::memory_order_acquire)) {
        s.stage.wait(stage, std::memory_order_acquire);
    }
    return s.look;
}

bool HashPool::matches(qsizetype i) {
    if (inline_) {
        const File& entry = files_.at(i);
        try {
            return inlineNeed_ == Need::Hash && inlineLook_.exists &&
                   inline_->matches(entry, true, !entry.sha256.isEmpty(), [this] { return stopping(); });
        } catch (const std::exception&) {
            return false;
        }
    }
    Slot& s = slot(i);
    for (int stage = s.stage.load(std::memory_order_acquire); stage < kDone;
         stage = s.stage.load(std::memory_order_acquire)) {
        s.stage.wait(stage, std::memory_order_acquire);
    }
    const bool same = s.need == Need::Hash && s.look.exists && !s.differs.load(std::memory_order_relaxed);
    // The freed places are handed on together: each hand-over may have to wake a thread.
    if (i + 1 - (admitted_ - window_) >= kAdmitTogether || i + 1 == files_.size()) {
        admit(std::min(i + 1 + window_, files_.size()));
    }
    return same;
}

}  // namespace korvalen
