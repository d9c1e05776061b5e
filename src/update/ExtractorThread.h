// The update run's second worker. It unpacks each downloaded archive into the file it stands for
// while the next one downloads, keeps a copy of the archive when asked, and deletes the archive.
// Once the downloads are over it shows its own progress on the status line and the file bar until
// its queue is empty.
//
// A file takes its place, and its archive's backup copy is made, in the order the archives were
// queued: after a failure nothing of a later entry is in the game folder or the backup folder, not
// even a folder. The digests are compared with the manifest's ignoring case.
//
// Archives with a megabyte or more for every thread of the extractor's decode pool are unpacked
// block by block on all of them; smaller ones are unpacked whole, several at once, on the same pool, and take
// their places in the order they were queued, so the folder and the display change as they would if they had
// been unpacked one after the other.
//
// Thread contract: one owning thread (the update thread that runs the transfer) constructs it,
// calls start(), push(), finish(), finished(), waitFor() and success(), and destroys it; push()
// and finish() may come at any time after start(). The extraction thread runs execute() and the
// progress steps. The label and the bar are touched only on the GUI thread, through
// synchronize(). success() is meaningful once finished() is true.
#pragma once

#include <QIODevice>
#include <QString>
#include <QtGlobal>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>

#include "platform/WorkerThread.h"
#include "update/BoundedFile.h"
#include "update/GameFolder.h"
#include "update/RunViews.h"
#include "update/TextList.h"

namespace korvalen {

class DecodePool;

// One archive to unpack. Paths are local paths below exeDir.
struct Data {
    bool backup = false;  // copy the archive to backupPath before unpacking it
    QString backupPath;   // exeDir + "backup/" + path
    QString archivePath;  // the downloaded archive, in the run's work folder
    QString targetPath;   // exeDir + path, the file to write
    QString hash;         // the manifest's MD5 of the unpacked file; empty: not verified
    // Where the unpacked bytes (and the backup copy before them) go until they are complete and
    // take their place by one rename: a name in the work folder that no game file can have.
    QString partPath;
    QString sha256{};  // the manifest's SHA-256 of the unpacked file; empty: not verified
    // The archive's size when the sender knows it (the manifest names it); negative: the
    // extractor looks.
    qint64 archiveSize = -1;
    // What the work folder keeps about the archive for a later run; it goes with the archive.
    QString recordPath{};
};

class TExtractorThread final : public WorkerThread {
public:
    // The three references must outlive the thread.
    TExtractorThread(LabelView* statusLabel, BarView* fileBar, const TextList* texts);
    // Tells a running thread that no more work comes and waits for it, so that what was queued
    // before is still unpacked.
    ~TExtractorThread() override;

    // Queues a copy of data.
    void push(const Data& data);
    // No more work will come: what is queued is still unpacked, then the thread ends. From now on
    // the status line and the file bar are the extractor's.
    void finish();
    // False once an extraction has failed; the thread has then ended without touching the rest of
    // its queue.
    bool success() const { return success_.load(); }
    // The file bar follows the decompression at most this often (and always reaches each archive's
    // end): every step of it would be a blocking hand-over to the GUI thread. Set before start().
    void setProgressInterval(std::chrono::milliseconds interval) { progressInterval_ = interval; }
    // Every file is written through folder, which must outlive the thread. Set before start().
    void setGameFolder(const GameFolder* folder) { folder_ = folder; }
    // An unpacked file may not grow past unpackedLimit, and every write leaves margin free on the
    // disk; either failing fails that file. Set before start().
    void setLimits(qint64 unpackedLimit, const DiskMargin& margin) {
        unpackedLimit_ = unpackedLimit;
        margin_ = margin;
    }
    // The threads that decompress: 0 for every processor the process may run on, 1 for the
    // extraction thread alone, one archive after the other. Set before start().
    void setDecodeThreads(int threads) { decodeThreads_ = threads; }

protected:
    void execute() override;

private:
    class WakeEvent;
    struct FileJob;

    // Moves the front of the queue into data; false when the queue is empty.
    bool takeQueued(Data& data);
    void executeAlone();
    void executeOnPool();
    bool extract(const Data& data);
    void extractEntry(const Data& data);
    void extractProgress(qint64 position);
    void announce(qint64 archiveSize);

    // The pool side: small archives in flight, placed in queue order by the extraction thread.
    bool admit(Data&& data);
    void post(FileJob& job);
    void runFileJob(FileJob& job);
    bool placeFront(bool last);
    bool placeReady();
    bool placeAll(bool nothingFollows);
    void endJobs();

    // Hand-over steps: they run on the GUI thread.
    void showExtracting();
    void applyFileBarMax();
    void applyFileBarPosition();

    LabelView* const statusLabel_;
    BarView* const fileBar_;
    const TextList* const texts_;

    bool announcePending_ = true;  // extraction thread only
    std::chrono::milliseconds progressInterval_{40};
    const GameFolder* folder_ = nullptr;
    qint64 unpackedLimit_ = -1;
    DiskMargin margin_;
    int decodeThreads_ = 0;
    std::chrono::steady_clock::time_point lastProgress_{};  // extraction thread only
    qint64 lastShownPosition_ = -1;                         // extraction thread only
    std::atomic<bool> success_{true};
    const std::unique_ptr<WakeEvent> wakeEvent_;

    std::mutex queueLock_;
    std::deque<Data> queue_;  // guarded by queueLock_

    // Extraction thread only.
    QString currentName_;
    qint64 archiveSize_ = 0;                    // of the archive being unpacked
    const QIODevice* archiveStream_ = nullptr;  // while decompressStream runs
    std::unique_ptr<DecodePool> pool_;
    std::deque<std::unique_ptr<FileJob>> window_;  // small archives in flight, in queue order
    qint64 windowBytes_ = 0;                       // their archives' bytes
    const FileJob* shownJob_ = nullptr;            // announced while it was still unpacking

    // File jobs: a job marks itself done, and leaves the count of jobs posted and not yet ended,
    // under jobLock_; once cancelJobs_ is set a job that has not begun ends without a step.
    std::mutex jobLock_;
    std::condition_variable jobChanged_;
    int jobsOutstanding_ = 0;  // guarded by jobLock_
    std::atomic<bool> cancelJobs_{false};

    // Hand-over slots: written by the extraction thread right before the step that reads them,
    // which it then waits for.
    qint64 barValue_ = 0;
    QString statusText_;
};

}  // namespace korvalen
