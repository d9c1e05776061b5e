// The local file check of the update run: drops every entry whose file needs no transfer.
#include <QFileInfo>

#include <chrono>
#include <optional>
#include <utility>

#include "DownloaderThread.h"

namespace korvalen {

namespace {
// About a hundredth of a second of hashing.
constexpr qint64 kSlowHashBytes = 8 << 20;
}  // namespace

void TDownloaderThread::checkLocalFiles(WorkList& files, bool updateNeeded) {
    if (WorkerThread::stopRequested()) {
        return;
    }
    status(1);
    setBarMax(files.size() | totalBarFlag);

    totalBytes_ = 0;
    // The survivors move down over the dropped entries as the walk goes, so the list is compacted
    // in one pass: dropping entries one by one from the middle would move the rest each time.
    qsizetype kept = 0;
    std::chrono::steady_clock::time_point lastShown{};
    for (qsizetype i = 0; i < files.size(); ++i) {
        const qint64 entriesSeen = i;
        const File& entry = files.at(i);
        totalBytes_ += entry.size;

        const QString local = localPath(environment_.exeDir, entry.path);
        const QFileInfo info(local);
        const bool exists = info.isFile();
        const bool hashed = exists && !entry.once && (updateNeeded || entry.critical);
        // A walk over many small files would spend its time in hand-overs, so the bar and the
        // file name follow it at a bounded rate; a file that takes a while to hash is always named.
        const auto now = std::chrono::steady_clock::now();
        if (entriesSeen == 0 || now - lastShown >= environment_.progressInterval ||
            (hashed && info.size() >= kSlowHashBytes)) {
            lastShown = now;
            barValue_ = entriesSeen | totalBarFlag;
            statusTag_ = -2;
            statusText_ = settings_.texts->format(2, fileNamePart(entry.path));
            synchronize([this] {
                applyBarPosition();
                showStatus();
            });
        }

        bool drop = false;
        if (exists) {
            if (!hashed) {
                drop = true;
            } else {
                // One read for both: a file is current only when it matches every digest named.
                const std::optional<FileDigests> digests = fileDigests(local, !entry.sha256.isEmpty());
                drop = digests && digests->md5 == entry.hash && digests->sha256 == entry.sha256;
            }
        }
        if (drop) {
            totalBytes_ -= entry.size;
        } else {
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
