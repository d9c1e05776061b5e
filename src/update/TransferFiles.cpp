// The transfer of the update run: download the files of the work list while the extractor unpacks
// the ones before, with per-file and overall progress, size and speed.
#include <algorithm>
#include <chrono>
#include <deque>
#include <exception>
#include <limits>
#include <map>

#include "DownloaderThread.h"
#include "ExtractorThread.h"
#include "TransferTexts.h"
#include "platform/HttpTransfers.h"
#include "update/ManifestTrust.h"
#include "update/UpdateLog.h"

namespace korvalen {

namespace {
qint64 counterNow() {
    return std::chrono::steady_clock::now().time_since_epoch().count();
}
}  // namespace

// One entry's download: where it goes and, while it runs, how far it came.
struct TDownloaderThread::Download {
    Download(const File& entry, qsizetype index, const QString& target, const QString& archive,
             const QString& part)
        : entry(entry), index(index), target(target), archive(archive), part(part), file(archive) {}

    const File& entry;
    const qsizetype index;  // in the work list; names the run's temporary files
    const QString target;
    const QString archive;
    const QString part;
    BoundedFile file;
    enum class State { Running, Done, Failed, Stopped } state = State::Running;
    HttpTransfers::Id id = 0;
    qint64 received = 0;
    qint64 announced = -1;  // as the server announced it; -1 until its first progress report
};

std::unique_ptr<TDownloaderThread::Download> TDownloaderThread::openDownload(const File& entry, qsizetype i) {
    if (leavesFolder(entry.path)) {
        qCWarning(lcUpdate, "refusing %s: it leads outside the game folder", qPrintable(entry.path));
        return nullptr;
    }
    if (GameFolder::inWorkFolder(entry.path)) {
        qCWarning(lcUpdate, "refusing %s: it lies in the run's work folder", qPrintable(entry.path));
        return nullptr;
    }
    if (!archiveDigestNamed(entry, !environment_.manifestKey.isEmpty(), "the file")) {
        return nullptr;
    }
    // Named by the entry's place in the list, so that two entries of one path never share them.
    const QString number = QString::number(i);
    auto download = std::make_unique<Download>(entry, i, localPath(environment_.exeDir, entry.path),
                                               folder_->workPath(number + QStringLiteral(".bz2")),
                                               folder_->workPath(number + QStringLiteral(".part")));
    try {
        // The target's folders now, so that one that would lie outside fails before a byte comes.
        folder_->place(download->target, true);
        folder_->openForWriting(download->file, download->archive);
    } catch (const FolderError& e) {
        qCWarning(lcUpdate, "refusing %s: %s", qPrintable(entry.path), e.what());
        return nullptr;
    }
    download->file.setDiskMargin(environment_.diskMargin);
    if (!entry.archiveSha256.isEmpty()) {
        download->file.digestSha256();
    }
    return download;
}

bool TDownloaderThread::queueForExtraction(Download& download, TExtractorThread& extractor) {
    const qint64 archiveSize = download.file.size();
    download.file.close();
    // Another archive than the one named fails as a damaged one does, before any decoder sees it.
    if (!archiveMatches(download.entry, download.file.sha256Hex(), "the file") || extractor.finished()) {
        return false;
    }
    extractor.push(Data{settings_.backup, backupPath(environment_.exeDir, download.entry.path),
                        download.archive, download.target, download.entry.hash, download.part,
                        download.entry.sha256, archiveSize});
    return true;
}

bool TDownloaderThread::transferFiles(WorkList& files) {
    if (files.isEmpty()) {
        statusTag_ = 7;
        statusText_ = settings_.texts->text(7);
        return false;
    }
    TExtractorThread extractor(settings_.statusLabel, settings_.fileBar, settings_.texts);
    extractor.setProgressInterval(environment_.progressInterval);
    extractor.setGameFolder(folder_.get());
    extractor.setLimits(environment_.unpackedLimit, environment_.diskMargin);
    extractor.setDecodeThreads(environment_.decodeThreads);
    extractor.start();

    bytesDone_ = 0;
    lastTickPosition_ = 0;
    setBarMax(totalBytes_ | totalBarFlag);
    totalSizeText_ = totalSizeText(totalBytes_);
    statusText_ = amountText(0) + QLatin1Char(' ') + totalSizeText_;
    synchronize([this] { showSize(); });
    if (TaskbarProgress* bar = taskbar()) {
        bar->setProgressState(TaskbarProgress::State::Normal);
    }
    lastTickCounter_ = counterNow();
    startSpeedTimer();

    bool failed = environment_.http.maxTransfers > 1 ? downloadConcurrently(files, extractor)
                                                     : downloadOneByOne(files, extractor);

    setBarPosition(settings_.totalBar->max() | totalBarFlag);
    if (extractor.finished()) {
        failed = true;
    } else {
        stopSpeedTimer();
        speedText_.clear();
        statusText_.clear();
        synchronize([this] {
            showSpeed();
            showSize();
        });
        extractor.finish();
        extractor.waitFor();
        if (!extractor.success()) {
            failed = true;
        }
    }
    if (failed) {
        statusTag_ = 3;
        statusText_ = settings_.texts->text(3);
    } else {
        statusTag_ = 6;
        statusText_ = settings_.texts->text(6);
    }
    return failed;
}

bool TDownloaderThread::downloadOneByOne(const WorkList& files, TExtractorThread& extractor) {
    qsizetype i = 0;
    for (; i < files.size() && !WorkerThread::stopRequested(); ++i) {
        const File& entry = files.at(i);
        status(4, fileNamePart(entry.path));
        setBarMax(entry.size);
        const std::unique_ptr<Download> download = openDownload(entry, i);
        if (!download) {
            return true;
        }
        // The manifest names the archive's size: a longer body is not the file it names.
        if (!fetchToStream(*this, entryAddress(settings_.baseUrl, entry.path), download->file, entry.path,
                           std::max<qint64>(entry.size, 0))) {
            return true;
        }
        if (!queueForExtraction(*download, extractor)) {
            return true;
        }
    }
    // A run stopped before its last file has not brought the folder up to date, so it must not
    // end as a success that records the manifest's timestamp.
    return i < files.size();
}

// Several requests at once, so that a player far from the server does not wait a round trip per
// file. The player still sees one file at a time: the earliest in the list that is still
// arriving is named, and the file bar follows it; the total bar, the size line and the speed count
// every byte. Archives reach the extractor in the list's order, so the first file that fails is
// the one the message box names, and nothing after it is placed, as when files come one by one.
class TDownloaderThread::ConcurrentDownloads {
public:
    ConcurrentDownloads(TDownloaderThread& run, const WorkList& files, TExtractorThread& extractor)
        : run_(run),
          files_(files),
          extractor_(extractor),
          engine_(run.environment_.http),
          // A file that takes long holds back the ones behind it, which wait complete on disk; so
          // that the connections stay busy meanwhile, the window reaches well past them.
          window_(std::clamp(4 * run.environment_.http.maxTransfers, 16, 256)) {
        engine_.setStopCheck([this] { return run_.WorkerThread::stopRequested(); });
    }

    bool run() {
        for (;;) {
            if (extractor_.finished()) {
                return true;
            }
            // The complete ones at the front go to the extractor; the front one that failed ends it.
            while (!inFlight_.empty() && inFlight_.front()->state == Download::State::Done) {
                if (!run_.queueForExtraction(*inFlight_.front(), extractor_)) {
                    return true;
                }
                inFlight_.pop_front();
            }
            if (!inFlight_.empty() && inFlight_.front()->state != Download::State::Running) {
                if (inFlight_.front()->state == Download::State::Failed) {
                    reportFailedDownload(run_, inFlight_.front()->entry.path);
                }
                return true;
            }
            // After the front is taken off: the window may have been full behind a long file.
            submitMore();
            if (inFlight_.empty()) {
                if (refused_ || next_ < files_.size()) {
                    return true;  // refused, or the run was asked to stop
                }
                show(true);
                return false;
            }
            show(false);
            for (HttpTransfers::Outcome& outcome : engine_.runUntilAnyDone()) {
                settle(outcome);
            }
        }
    }

private:
    using Clock = std::chrono::steady_clock;

    void submitMore() {
        while (!refused_ && next_ < files_.size() && next_ < failedAt_ &&
               qsizetype(inFlight_.size()) < window_ && !run_.WorkerThread::stopRequested()) {
            const File& entry = files_.at(next_);
            std::unique_ptr<Download> download = run_.openDownload(entry, next_);
            if (!download) {
                refused_ = true;
                return;
            }
            Download* d = download.get();
            HttpTransfers::Request request;
            request.url = entryAddress(run_.settings_.baseUrl, entry.path);
            request.target = &d->file;
            // The manifest names the archive's size: a longer body is not the file it names.
            request.bodyLimit = std::max<qint64>(entry.size, 0);
            request.progress = [this, d](qint64 received, qint64 announced) {
                progress(*d, received, announced);
            };
            d->id = engine_.submit(std::move(request));
            byId_.emplace(d->id, d);
            inFlight_.push_back(std::move(download));
            ++next_;
        }
    }

    void settle(HttpTransfers::Outcome& outcome) {
        const auto found = byId_.find(outcome.id);
        if (found == byId_.end()) {
            return;  // one that was cancelled after a file before it failed
        }
        Download& d = *found->second;
        byId_.erase(found);
        switch (outcome.result) {
            case HttpTransfers::Result::Body:
            case HttpTransfers::Result::Redirect:
                d.state = Download::State::Done;
                return;
            case HttpTransfers::Result::Cancelled:
                d.state = Download::State::Stopped;
                return;
            case HttpTransfers::Result::Failed:
                break;
        }
        if (outcome.exception) {
            // Not the request's own failure: a hand-over of its progress failed.
            std::rethrow_exception(outcome.exception);
        }
        qCWarning(lcUpdate, "%s", outcome.error.c_str());
        d.state = Download::State::Failed;
        // Nothing after the first failed file is placed: what comes after it goes.
        failedAt_ = std::min(failedAt_, d.index);
        while (inFlight_.back()->index > d.index) {
            if (byId_.erase(inFlight_.back()->id) > 0) {
                engine_.cancel(inFlight_.back()->id);
            }
            inFlight_.pop_back();
        }
    }

    void progress(Download& d, qint64 received, qint64 announced) {
        run_.bytesDone_ += received - d.received;
        d.received = received;
        d.announced = announced;
        show(false);
    }

    // The display at most once per work-event interval, every step in one hand-over: with many
    // small files in flight a round trip per file and event would cost more than the files.
    // Forced, it shows the end of the downloads: every byte counted and the file bar full.
    void show(bool force) {
        const auto now = Clock::now();
        if (!force && shownOnce_ && now - lastShown_ < run_.environment_.http.workEventInterval) {
            return;
        }
        shownOnce_ = true;
        lastShown_ = now;
        const auto front = std::find_if(inFlight_.begin(), inFlight_.end(),
                                        [](const auto& d) { return d->state == Download::State::Running; });
        const Download* shown = front != inFlight_.end() ? front->get() : nullptr;
        const bool named = shown != nullptr && shown->index != shownIndex_;
        if (named) {
            shownIndex_ = shown->index;
        }
        const QString name = named ? fileNamePart(shown->entry.path) : QString();
        const qint64 fileMax = shown == nullptr        ? -1
                               : shown->announced >= 0 ? shown->announced
                                                       : shown->entry.size;
        const qint64 filePosition = shown != nullptr ? shown->received : -1;
        const qint64 bytesDone = run_.bytesDone_;
        const QString sizeText =
            korvalen::sizeText(bytesDone, run_.totalSizeText_, percentDone(bytesDone, run_.totalBytes_));
        TDownloaderThread& r = run_;
        r.synchronize([&r, named, &name, fileMax, filePosition, bytesDone, &sizeText] {
            if (named) {
                // Read here, where a language switch runs too.
                r.statusTag_ = -4;
                r.statusText_ = r.settings_.texts->format(4, name);
                r.showStatus();
            }
            if (fileMax >= 0) {
                r.settings_.fileBar->setMax(fileMax);
                r.settings_.fileBar->setPosition(filePosition);
            } else {
                r.settings_.fileBar->setPosition(r.settings_.fileBar->max());
            }
            r.barValue_ = bytesDone | totalBarFlag;
            r.applyBarPosition();
            r.statusText_ = sizeText;
            r.showSize();
        });
    }

    TDownloaderThread& run_;
    const WorkList& files_;
    TExtractorThread& extractor_;
    // In the list's order; declared before the engine, which refers to their archives until it
    // has gone.
    std::deque<std::unique_ptr<Download>> inFlight_;
    std::map<HttpTransfers::Id, Download*> byId_;  // the running ones
    HttpTransfers engine_;
    const qsizetype window_;
    qsizetype next_ = 0;                                          // the next entry to request
    qsizetype failedAt_ = std::numeric_limits<qsizetype>::max();  // the first entry that failed
    bool refused_ = false;                                        // entry next_ may not be fetched
    qsizetype shownIndex_ = -1;
    bool shownOnce_ = false;
    Clock::time_point lastShown_{};
};

bool TDownloaderThread::downloadConcurrently(const WorkList& files, TExtractorThread& extractor) {
    // The connection that brought files.xml would stay open, idle, beside the transfers' own; a
    // server that allows a client maxConnections would refuse one of them. A fresh client opens
    // nothing until it is used.
    replaceWebClient();
    ConcurrentDownloads downloads(*this, files, extractor);
    return downloads.run();
}

void TDownloaderThread::transferWorkBegin(qint64 workCountMax) {
    setBarMax(workCountMax);
    workCountSeen_ = 0;
}

// One round trip for the three steps of a work event: the file bar, the total bar (and the
// taskbar with it) and the size line, in that order.
void TDownloaderThread::transferWork(qint64 workCount) {
    bytesDone_ += workCount - workCountSeen_;
    workCountSeen_ = workCount;
    const qint64 percent = percentDone(bytesDone_, totalBytes_);
    statusText_ = sizeText(bytesDone_, totalSizeText_, percent);
    const qint64 bytesDone = bytesDone_;
    synchronize([this, workCount, bytesDone] {
        barValue_ = workCount;
        applyBarPosition();
        barValue_ = bytesDone | totalBarFlag;
        applyBarPosition();
        showSize();
    });
}

void TDownloaderThread::transferWorkEnd() {
    setBarPosition(settings_.fileBar->max());
}

void TDownloaderThread::speedTimerTick() {
    tickCounter_ = counterNow();
    const qint64 p = settings_.totalBar->position();
    const double speed =
        double((p - lastTickPosition_) * counterFrequency_) / double(tickCounter_ - lastTickCounter_);
    lastTickPosition_ = p;
    lastTickCounter_ = tickCounter_;
    speedText_ = speedText(speed);
    showSpeed();
}

}  // namespace korvalen
