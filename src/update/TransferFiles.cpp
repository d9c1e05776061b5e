// The transfer of the update run: download the files of the work list while the extractor unpacks
// the ones before, with per-file and overall progress, size and speed.
#include <QCoreApplication>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <exception>
#include <limits>
#include <map>
#include <optional>
#include <system_error>

#include "DownloaderThread.h"
#include "ExtractorThread.h"
#include "TransferTexts.h"
#include "platform/HttpTransfers.h"
#include "update/ManifestTrust.h"
#include "update/PartialArchives.h"
#include "update/UpdateLog.h"

namespace korvalen {

namespace {
qint64 counterNow() {
    return std::chrono::steady_clock::now().time_since_epoch().count();
}

QString megabytes(qint64 bytes) {
    return QString::number(double(bytes) / 1e6, 'f', 1) + QStringLiteral(" MB");
}
}  // namespace

// One entry's download: where it goes and, while it runs, how far it came.
struct TDownloaderThread::Download {
    Download(const File& entry, qsizetype index, const QString& target, const QString& archive,
             const QString& part, const QString& record, const QByteArray& url)
        : entry(entry),
          index(index),
          target(target),
          archive(archive),
          part(part),
          record(record),
          url(url),
          file(archive) {}

    const File& entry;
    const qsizetype index;  // in the work list; names the run's temporary files
    const QString target;
    const QString archive;
    const QString part;
    const QString record;
    const QByteArray url;
    BoundedFile file;
    enum class State { Running, Done, Failed, Stopped } state = State::Running;
    HttpTransfers::Id id = 0;
    // Bytes of the archive there, the continued ones included: what bytesDone_ counts of it.
    qint64 received = 0;
    qint64 announced = -1;  // the whole archive's length as the server gave it; -1 until it answered
    qint64 bodyStart = 0;   // where the current answer's body begins in the archive
    int retries = 0;        // attempts after the first
    // What the archive's bytes came with, so that another attempt may continue them.
    QByteArray validator;
    bool rangesRefused = false;      // the server did not continue them when asked: from the start only
    bool continued = false;          // the archive holds bytes of an earlier answer, or run
    bool boxed = true;               // a failure shows the message box (not when the disk refused a write)
    std::optional<QString> arrived;  // the archive's SHA-256 once it is complete

    // The SHA-256 of the archive that arrived (digested as it came); asked for once it is complete.
    QString arrivedSha256();
    // A continued archive that is not the one the manifest names (a mix of two versions of the
    // file on the server) gets one more chance, whole.
    bool mixed() {
        return continued && !rangesRefused && !entry.archiveSha256.isEmpty() &&
               arrivedSha256() != entry.archiveSha256;
    }

    // What the next request asks for: the rest, when the bytes there can be continued.
    HttpResume resume() const {
        const qint64 held = file.size();
        return !rangesRefused && held > 0 && !validator.isEmpty() ? HttpResume{held, validator}
                                                                  : HttpResume{};
    }
};

qint64 TDownloaderThread::bodyLimit(const File& entry) const {
    // The publisher writes each archive's exact length, and the key vouches for it; unsigned, the
    // size is only what the progress counts.
    return environment_.manifestKey.isEmpty() ? -1 : std::max<qint64>(entry.size, 0);
}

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
    auto download = std::make_unique<Download>(
        entry, i, localPath(environment_.exeDir, entry.path), partials_->archivePath(i),
        folder_->workPath(QString::number(i) + QStringLiteral(".part")), partials_->recordPath(i),
        entryAddress(settings_.baseUrl, entry.path));
    try {
        // A link on the way to the target that leads outside fails before a byte comes; folders
        // that are missing are made only when the file takes its place.
        try {
            folder_->place(download->target, false);
        } catch (const FolderMissing&) {
        }
        // The archive's own digest is taken as its bytes arrive; those of an earlier run count too.
        if (!entry.archiveSha256.isEmpty()) {
            download->file.digestSha256();
        }
        const HttpResume& kept = partials_->kept(i);
        bool continued = false;
        if (kept.resumeFrom > 0) {
            try {
                folder_->openToContinue(download->file, download->archive);
                continued = download->file.resize(kept.resumeFrom) && download->file.seek(kept.resumeFrom) &&
                            (entry.archiveSha256.isEmpty() || digestHeld(*download, kept.resumeFrom));
            } catch (const FolderError& e) {
                qCWarning(lcUpdate, "cannot continue %s: %s", qPrintable(entry.path), e.what());
            }
            if (continued) {
                download->validator = kept.validator;
                download->continued = true;
            } else {
                download->file.close();
                download->file.restart();
            }
        }
        if (!continued) {
            folder_->openForWriting(download->file, download->archive);
        }
    } catch (const FolderError& e) {
        qCWarning(lcUpdate, "refusing %s: %s", qPrintable(entry.path), e.what());
        return nullptr;
    }
    download->file.setDiskMargin(environment_.diskMargin);
    return download;
}

bool TDownloaderThread::digestHeld(Download& download, qint64 bytes) {
    QFile held(download.archive);
    folder_->openForReading(held, download.archive);
    QByteArray piece(qsizetype(1) << 20, Qt::Uninitialized);
    for (qint64 done = 0; done < bytes;) {
        const qint64 got = held.read(piece.data(), std::min<qint64>(piece.size(), bytes - done));
        if (got <= 0) {
            return false;
        }
        download.file.digestHeld(piece.constData(), got);
        done += got;
    }
    return true;
}

QString TDownloaderThread::Download::arrivedSha256() {
    if (!arrived) {
        arrived = file.sha256Hex();
    }
    return *arrived;
}

bool TDownloaderThread::queueForExtraction(Download& download, TExtractorThread& extractor) {
    const qint64 archiveSize = download.file.size();
    download.file.close();
    // Another archive than the one named fails as a damaged one does, before any decoder sees it,
    // and is no archive to continue.
    if (!archiveMatches(download.entry, download.arrivedSha256(), "the file")) {
        try {
            folder_->remove(download.record);
        } catch (const FolderError& e) {
            qCWarning(lcUpdate, "%s", e.what());
        }
        return false;
    }
    if (extractor.finished()) {
        return false;
    }
    extractor.push(Data{settings_.backup, backupPath(environment_.exeDir, download.entry.path),
                        download.archive, download.target, download.entry.hash, download.part,
                        download.entry.sha256, archiveSize, download.record});
    return true;
}

bool TDownloaderThread::roomForArchives(const WorkList& files, const PartialArchives& partials) {
    qint64 needed = 0;
    for (qsizetype i = 0; i < files.size(); ++i) {
        needed += std::max<qint64>(0, files.at(i).size - partials.kept(i).resumeFrom);
    }
    DiskSpace disk;
    try {
        disk = diskSpace(folder_->descriptor(), environment_.diskMargin);
    } catch (const std::system_error& e) {
        qCWarning(lcUpdate, "%s; every write will look again", e.what());
        return true;
    }
    if (disk.size <= 0 || needed <= disk.available - disk.margin) {
        return true;
    }
    qCWarning(lcUpdate,
              "%s: the update needs %s for its archives, the disk has %s free, and %s of it stay free",
              std::strerror(ENOSPC), qPrintable(megabytes(needed)), qPrintable(megabytes(disk.available)),
              qPrintable(megabytes(disk.margin)));
    if (!WorkerThread::stopRequested() && !QCoreApplication::closingDown()) {
        showDownloadError(QString::fromLocal8Bit(std::strerror(ENOSPC)), QStringLiteral("Error"));
    }
    return false;
}

bool TDownloaderThread::transferFiles(WorkList& files) {
    // What an earlier run kept of entries that are not to be fetched now goes, also when none is.
    PartialArchives partials(*folder_, files, settings_.baseUrl, !environment_.manifestKey.isEmpty());
    if (files.isEmpty()) {
        statusTag_ = 7;
        statusText_ = settings_.texts->text(7);
        return false;
    }
    partials_ = &partials;
    struct Forget {
        PartialArchives*& partials;
        ~Forget() { partials = nullptr; }
    } forget{partials_};
    if (!roomForArchives(files, partials)) {
        statusTag_ = 3;
        statusText_ = settings_.texts->text(3);
        return true;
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
        bodyStart_ = 0;
        fileCounted_ = 0;
        FetchOptions options;
        options.bodyLimit = bodyLimit(entry);
        options.resume = download->resume();
        options.answered = [this, &download](const HttpAnswer& answer) {
            download->continued = download->continued || answer.bodyStart > 0;
            bodyStart_ = answer.bodyStart;
            bytesDone_ += answer.bodyStart - fileCounted_;
            fileCounted_ = answer.bodyStart;
            partials_->note(download->index, download->url, answer);
        };
        bool fetched = fetchToStream(*this, download->url, download->file, entry.path, options);
        if (fetched && download->mixed()) {
            qCWarning(lcUpdate, "the continued archive of %s is not the one the manifest names: whole",
                      qPrintable(entry.path));
            download->rangesRefused = true;
            download->arrived.reset();
            options.resume = {};
            fetched = fetchToStream(*this, download->url, download->file, entry.path, options);
        }
        bodyStart_ = 0;
        if (!fetched || !queueForExtraction(*download, extractor)) {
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
//
// Never worse than one file at a time: a failure that passes is tried again (HttpRetry.h) while
// the others go on, continuing the archive where the server offers ranges; a server that refuses
// the transfers beyond some number (429, 503, connections refused or reset while others run) gets
// no more than those it carried for the rest of the run, down to one at a time.
class TDownloaderThread::ConcurrentDownloads {
public:
    ConcurrentDownloads(TDownloaderThread& run, const WorkList& files, TExtractorThread& extractor)
        : run_(run),
          files_(files),
          extractor_(extractor),
          engine_(run.environment_.http),
          // A file that takes long holds back the ones behind it, which wait complete on disk; so
          // that the connections stay busy meanwhile, the window reaches well past them.
          window_(std::clamp(4 * run.environment_.http.maxTransfers, 16, 256)),
          maxTransfers_(std::max(1, run.environment_.http.maxTransfers)) {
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
                if (inFlight_.front()->state == Download::State::Failed && inFlight_.front()->boxed) {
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
            std::vector<HttpTransfers::Outcome> outcomes;
            try {
                outcomes = engine_.runUntilAnyDone();
            } catch (const HttpError& e) {
                // The engine cannot go on: the earliest file still arriving fails with it, as its own
                // failure would have.
                qCWarning(lcUpdate, "%s", e.what());
                const auto front = std::find_if(inFlight_.begin(), inFlight_.end(), [](const auto& d) {
                    return d->state == Download::State::Running;
                });
                if (front != inFlight_.end()) {
                    reportFailedDownload(run_, (*front)->entry.path);
                }
                return true;
            }
            for (HttpTransfers::Outcome& outcome : outcomes) {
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
            inFlight_.push_back(std::move(download));
            submit(*d, {});
            ++next_;
        }
    }

    // The request for d's archive, or for its rest, going out at startAt. A retry goes ahead of the
    // files queued behind it.
    void submit(Download& d, std::chrono::steady_clock::time_point startAt) {
        HttpTransfers::Request request;
        request.url = d.url;
        request.target = &d.file;
        request.bodyLimit = run_.bodyLimit(d.entry);
        request.resume = d.resume();
        request.startAt = startAt;
        Download* p = &d;
        request.progress = [this, p](qint64 received, qint64 announced) {
            progress(*p, received, announced);
        };
        request.answered = [this, p](const HttpAnswer& answer) { answered(*p, answer); };
        const bool retry = d.id != 0;
        d.id = engine_.submit(std::move(request), retry);
        byId_.emplace(d.id, &d);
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
                if (d.mixed()) {
                    qCWarning(lcUpdate,
                              "the continued archive of %s is not the one the manifest names: whole",
                              qPrintable(d.entry.path));
                    d.rangesRefused = true;
                    d.arrived.reset();
                    submit(d, {});
                    return;
                }
                d.state = Download::State::Done;
                return;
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
        if (retried(d, outcome)) {
            return;
        }
        d.state = Download::State::Failed;
        // A disk that refused a write is no failed download: text 3 and the diagnostic say it.
        d.boxed = !outcome.failure.targetFailed;
        // Nothing after the first failed file is placed: what comes after it goes.
        failedAt_ = std::min(failedAt_, d.index);
        while (inFlight_.back()->index > d.index) {
            if (byId_.erase(inFlight_.back()->id) > 0) {
                engine_.cancel(inFlight_.back()->id);
            }
            inFlight_.pop_back();
        }
    }

    // Whether the failed d goes out again.
    bool retried(Download& d, const HttpTransfers::Outcome& outcome) {
        qCWarning(lcUpdate, "%s", outcome.error.c_str());
        const HttpFailure& failure = outcome.failure;
        const HttpSettings& settings = run_.environment_.http;
        if (run_.WorkerThread::stopRequested()) {
            return false;
        }
        if (failure.rangeRefused && !d.rangesRefused && d.file.size() > 0) {
            d.rangesRefused = true;  // from the start, at once, and only once
            submit(d, {});
            return true;
        }
        if (!isTransient(failure) || d.retries >= settings.retries) {
            return false;
        }
        ++d.retries;
        if (isRefusal(failure) && engine_.running() > 0 && maxTransfers_ > 1) {
            // The server carries those still running, not one more.
            maxTransfers_ = std::max(1, std::min(maxTransfers_ - 1, int(engine_.running())));
            engine_.setMaxTransfers(maxTransfers_);
            qCInfo(lcUpdate, "the server refuses transfers beyond %d at once; %d from now on",
                   int(engine_.running()), maxTransfers_);
        }
        const auto pause = retryPause(d.retries, failure, settings.retrySecond);
        qCInfo(lcUpdate, "trying %s again in %lld ms (%d of %d)", qPrintable(d.entry.path),
               static_cast<long long>(pause.count()), d.retries, settings.retries);
        submit(d, Clock::now() + pause);
        return true;
    }

    // d's archive now holds what this answer brings from bodyStart on: a body from the start drops
    // what an earlier answer left, and the total counts the archive's bytes as they are.
    void answered(Download& d, const HttpAnswer& answer) {
        if (answer.bodyStart == 0 && d.file.size() > 0 && !d.file.restart()) {
            throw std::runtime_error("cannot drop what an earlier answer left in " + d.archive.toStdString() +
                                     ": " + d.file.errorString().toStdString());
        }
        d.validator = answer.validator;
        d.bodyStart = answer.bodyStart;
        d.continued = d.continued || answer.bodyStart > 0;
        run_.bytesDone_ += answer.bodyStart - d.received;
        d.received = answer.bodyStart;
        d.announced =
            answer.total >= 0 ? answer.total : answer.bodyStart + std::max<qint64>(answer.length, 0);
        run_.partials_->note(d.index, d.url, answer);
    }

    void progress(Download& d, qint64 received, qint64) {
        const qint64 held = d.bodyStart + received;
        run_.bytesDone_ += held - d.received;
        d.received = held;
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
    int maxTransfers_;                                            // lowered when the server refuses more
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

// The work events count the bytes of one answer; a body that continues an archive begins at
// bodyStart_, so the file bar shows the whole archive (bodyStart_ is 0 everywhere else).
void TDownloaderThread::transferWorkBegin(qint64 workCountMax) {
    setBarMax(workCountMax > 0 ? bodyStart_ + workCountMax : workCountMax);
    workCountSeen_ = 0;
}

// One round trip for the three steps of a work event: the file bar, the total bar (and the
// taskbar with it) and the size line, in that order.
void TDownloaderThread::transferWork(qint64 workCount) {
    bytesDone_ += workCount - workCountSeen_;
    workCountSeen_ = workCount;
    fileCounted_ = bodyStart_ + workCount;
    const qint64 percent = percentDone(bytesDone_, totalBytes_);
    statusText_ = sizeText(bytesDone_, totalSizeText_, percent);
    const qint64 bytesDone = bytesDone_;
    const qint64 filePosition = bodyStart_ + workCount;
    synchronize([this, filePosition, bytesDone] {
        barValue_ = filePosition;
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
    // The total goes back when a file starts over from its first byte; the link never ran backwards.
    const double speed = std::max(
        0.0, double((p - lastTickPosition_) * counterFrequency_) / double(tickCounter_ - lastTickCounter_));
    lastTickPosition_ = p;
    lastTickCounter_ = tickCounter_;
    speedText_ = speedText(speed);
    showSpeed();
}

}  // namespace korvalen
