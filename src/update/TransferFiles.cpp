// The transfer of the update run: download each file of the work list next to its place while the
// extractor unpacks the previous one, with per-file and overall progress, size and speed.
#include <algorithm>
#include <chrono>

#include "DownloaderThread.h"
#include "ExtractorThread.h"
#include "TransferTexts.h"
#include "update/UpdateLog.h"

namespace korvalen {

namespace {
qint64 counterNow() {
    return std::chrono::steady_clock::now().time_since_epoch().count();
}
}  // namespace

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

    bool failed = false;
    qsizetype i = 0;
    for (; i < files.size() && !WorkerThread::stopRequested(); ++i) {
        const File& entry = files.at(i);
        status(4, fileNamePart(entry.path));
        setBarMax(entry.size);
        if (leavesFolder(entry.path)) {
            qCWarning(lcUpdate, "refusing %s: it leads outside the game folder", qPrintable(entry.path));
            failed = true;
            break;
        }
        if (GameFolder::inWorkFolder(entry.path)) {
            qCWarning(lcUpdate, "refusing %s: it lies in the run's work folder", qPrintable(entry.path));
            failed = true;
            break;
        }
        const QString target = localPath(environment_.exeDir, entry.path);
        // Named by the entry's place in the list, so that two entries of one path never share them.
        const QString archive = folder_->workPath(QString::number(i) + QStringLiteral(".bz2"));
        const QString part = folder_->workPath(QString::number(i) + QStringLiteral(".part"));
        BoundedFile archiveFile(archive);
        try {
            // The target's folders now, so that one that would lie outside fails before a byte comes.
            folder_->place(target, true);
            folder_->openForWriting(archiveFile, archive);
        } catch (const FolderError& e) {
            qCWarning(lcUpdate, "refusing %s: %s", qPrintable(entry.path), e.what());
            failed = true;
            break;
        }
        archiveFile.setDiskMargin(environment_.diskMargin);
        // The manifest names the archive's size: a longer body is not the file it names.
        if (!fetchToStream(*this, entryAddress(settings_.baseUrl, entry.path), archiveFile, entry.path,
                           std::max<qint64>(entry.size, 0))) {
            failed = true;
            break;
        }
        archiveFile.close();
        if (extractor.finished()) {
            failed = true;
            break;
        }
        extractor.push(Data{settings_.backup, backupPath(environment_.exeDir, entry.path), archive, target,
                            entry.hash, part, entry.sha256});
    }

    // A run stopped before its last file has not brought the folder up to date, so it must not
    // end as a success that records the manifest's timestamp.
    if (i < files.size()) {
        failed = true;
    }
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
