// The update run's second worker. It unpacks each downloaded archive into the file it stands for
// while the next one downloads, keeps a copy of the archive when asked, and deletes the archive.
// Once the downloads are over it shows its own progress on the status line and the file bar until
// its queue is empty.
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
#include <deque>
#include <memory>
#include <mutex>

#include "platform/WorkerThread.h"
#include "update/BoundedFile.h"
#include "update/GameFolder.h"
#include "update/RunViews.h"
#include "update/TextList.h"

namespace korvalen {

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

protected:
    void execute() override;

private:
    class WakeEvent;

    bool extract(const Data& data);
    void extractEntry(const Data& data);
    void extractProgress();
    void announce(const QIODevice& archive);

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
    std::chrono::steady_clock::time_point lastProgress_{};  // extraction thread only
    qint64 lastShownPosition_ = -1;                         // extraction thread only
    std::atomic<bool> success_{true};
    const std::unique_ptr<WakeEvent> wakeEvent_;

    std::mutex queueLock_;
    std::deque<Data> queue_;  // guarded by queueLock_

    // Extraction thread only.
    QString currentName_;
    const QIODevice* archiveStream_ = nullptr;  // while decompressStream runs

    // Hand-over slots: written by the extraction thread right before the step that reads them,
    // which it then waits for.
    qint64 barValue_ = 0;
    QString statusText_;
};

}  // namespace korvalen
