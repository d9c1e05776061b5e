// The local file check of the update run: drops every entry whose file needs no transfer.
#include <QThread>

#include <algorithm>
#include <chrono>
#include <vector>

#include "DownloaderThread.h"
#include "update/HashPool.h"

namespace korvalen {

namespace {
// About a hundredth of a second of hashing.
constexpr qint64 kSlowHashBytes = 8 << 20;
// More threads than this only wait for the disk and each other.
constexpr int kMostHashThreads = 64;
}  // namespace

void TDownloaderThread::checkLocalFiles(WorkList& files, bool updateNeeded) {
    if (WorkerThread::stopRequested()) {
        return;
    }
    status(1);
    setBarMax(files.size() | totalBarFlag);

    const auto needOf = [updateNeeded](const File& entry) {
        return !entry.once && (updateNeeded || entry.critical) ? HashPool::Need::Hash : HashPool::Need::Look;
    };
    const int threads =
        std::clamp(environment_.hashThreads > 0 ? environment_.hashThreads : QThread::idealThreadCount(), 1,
                   kMostHashThreads);

    totalBytes_ = 0;
    std::vector<bool> keep(static_cast<std::size_t>(files.size()));
    {
        // The pool looks at the files ahead of the walk, which takes them in the list's order, so
        // that what the player sees is the same however many threads hash.
        HashPool pool(*folder_, files, needOf, threads, [this] { return WorkerThread::stopRequested(); });
        std::chrono::steady_clock::time_point lastShown{};
        for (qsizetype i = 0; i < files.size(); ++i) {
            const qint64 entriesSeen = i;
            const File& entry = files.at(i);
            totalBytes_ += entry.size;

            const HashPool::Look look = pool.look(i);
            const bool hashed = look.exists && needOf(entry) == HashPool::Need::Hash;
            // A walk over many small files would spend its time in hand-overs, so the bar and the
            // file name follow it at a bounded rate; a file that takes a while to hash is always
            // named.
            const auto now = std::chrono::steady_clock::now();
            if (entriesSeen == 0 || now - lastShown >= environment_.progressInterval ||
                (hashed && look.size >= kSlowHashBytes)) {
                lastShown = now;
                barValue_ = entriesSeen | totalBarFlag;
                statusTag_ = -2;
                const QString name = fileNamePart(entry.path);
                synchronize([this, &name] {
                    statusText_ = settings_.texts->format(2, name);
                    applyBarPosition();
                    showStatus();
                });
            }

            // A file is current only when it matches every digest its entry names.
            const bool matches = pool.matches(i);
            const bool drop = look.exists && (!hashed || matches);
            if (drop) {
                totalBytes_ -= entry.size;
            } else {
                keep[static_cast<std::size_t>(i)] = true;
            }
        }
    }
    // The list stays as it is while the pool reads it. The survivors then move down over the
    // dropped entries in one pass: dropping entries one by one would move the rest each time.
    qsizetype kept = 0;
    for (qsizetype i = 0; i < files.size(); ++i) {
        if (keep[static_cast<std::size_t>(i)]) {
            if (kept != i) {
                files[kept] = std::move(files[i]);
            }
            ++kept;
        }
    }
    files.resize(kept);

    setBarPosition(0 | totalBarFlag);
    statusText_.clear();
    statusTag_ = 0;
    synchronize([this] { showStatus(); });
}

}  // namespace korvalen
