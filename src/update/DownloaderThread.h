// One update run: fetch the manifest, replace the launcher when it names another build, check the
// local files, transfer and unpack what is missing or out of date, record the manifest's timestamp.
//
// Thread contract: construct, start(), and destroy on the GUI thread. execute() and everything it
// calls run on the update thread, which changes the views only through blocking hand-overs
// (synchronize). The speed timer lives on the GUI thread. The taskbar object is called directly
// from the update thread.
#pragma once

#include <QBuffer>
#include <QString>
#include <QTimer>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

#include "platform/HttpClient.h"
#include "platform/WorkerThread.h"
#include "update/BoundedFile.h"
#include "update/ErrorBox.h"
#include "update/FetchToStream.h"
#include "update/GameFolder.h"
#include "update/Manifest.h"
#include "update/RunViews.h"
#include "update/TextList.h"

namespace korvalen {

class PartialArchives;
class TExtractorThread;

// What the window hands to each run: the run's own record. The views are the window's and outlive
// every run.
struct DownloadSettings {
    QString baseUrl;  // every server address is baseUrl followed directly by a relative name
    QString gameExe;  // relative to the launcher's folder; data.dat lies in its folder
    bool backup = false;
    bool fullCheck = false;
    LabelView* statusLabel = nullptr;
    LabelView* sizeLabel = nullptr;
    LabelView* speedLabel = nullptr;
    BarView* fileBar = nullptr;
    BarView* totalBar = nullptr;
    ButtonView* startButton = nullptr;
    ButtonView* fullCheckButton = nullptr;
    const TextList* texts = nullptr;
};

// Where and how a run runs, beyond its record: what this build's front ends and the tests choose.
// The defaults are the launcher's own.
struct RunEnvironment {
    // The one message box; shown on the GUI thread through a blocking hand-over. None: no box.
    ErrorBox* errorBox = nullptr;
    // The running launcher file; empty means this executable. Its folder is exeDir unless
    // exeDir is given.
    QString launcherFile;
    QString exeDir;  // with its trailing "/"; empty means the launcher file's folder
    // Front ends that are not the launcher pass over the self element.
    bool ignoreSelfElement = false;
    // The operator's Ed25519 public key (32 raw bytes) that files.xml must be signed with; empty
    // takes the manifest unsigned, as publications before signatures were made. With a key the
    // run also requires a SHA-256 of every file and refuses a manifest older than the last one it
    // completed (ManifestTrust.h). The launcher gives its built-in key (builtInManifestKey()) and
    // has no way to change it.
    QByteArray manifestKey;
    HttpSettings http;
    // The local check and the extractor hand their progress to the GUI thread at most this often;
    // every hand-over blocks the worker, and a repaint under X11 costs about half a millisecond.
    std::chrono::milliseconds progressInterval{40};
    // Threads that read and hash the game's files in the local check, ahead of its walk: 0 means
    // one for every core the process may run on, 1 hashes each file on the update thread as the
    // walk reaches it.
    int hashThreads = 0;
    // Threads that unpack the downloaded archives: 0 means one for every core the process may run
    // on (large archives block by block, small ones several at once), 1 unpacks one archive after
    // the other on the extraction thread.
    int decodeThreads = 0;
    // How the application is asked to quit after a self-update was handed to the swap script;
    // empty means QCoreApplication::quit() on the GUI thread.
    std::function<void()> requestQuit;
    // The launcher process that the swap script waits for; 0 means this process.
    qint64 launcherPid = 0;
    // Bounds on what a broken or hostile server can make a run hold or write: files.xml is held
    // in memory, the launcher's new build and every unpacked file go to disk, and every file the
    // run writes in bulk leaves diskMargin free. Going past one fails what was being fetched or
    // unpacked. An archive's size in the manifest bounds its body only when the manifest is signed
    // (manifestKey): unsigned, it is what the progress counts, nothing more. A transfer whose
    // archives (their sizes) do not fit the disk beside the margin fails before it fetches them.
    qint64 manifestLimit = qint64(64) << 20;
    qint64 buildLimit = qint64(512) << 20;
    qint64 unpackedLimit = qint64(64) << 30;
    DiskMargin diskMargin;
};

class TDownloaderThread : public WorkerThread, private WebClientHost {
    struct Download;
    class ConcurrentDownloads;

public:
    static constexpr qint64 totalBarFlag = qint64(1) << 62 << 1;  // bit 63

    TDownloaderThread(bool createSuspended, const DownloadSettings& settings, TaskbarProgress** taskbarList,
                      quint64* storedTimestamp, RunEnvironment environment = {});
    ~TDownloaderThread() override;

    // How the last run ended, for front ends: the final status tag (6 or 7 after success, 3 after
    // any failure, -4 once a self-update was handed to the swap script; 0 while running).
    int outcomeTag() const { return outcomeTag_.load(); }

protected:
    void execute() override;

private:
    // WebClientHost
    HttpClient& webClient() override { return *webClient_; }
    void replaceWebClient() override;
    bool stopRequested() const override { return WorkerThread::stopRequested(); }
    void showDownloadError(const QString& text, const QString& caption) override;
    bool pauseBeforeRetry(std::chrono::milliseconds pause) override;

    std::unique_ptr<HttpClient> makeWebClient();
    // The window's taskbar object, read at each use; null when there is none.
    TaskbarProgress* taskbar() const { return taskbarList_ != nullptr ? *taskbarList_ : nullptr; }
    void status(int n);
    void status(int n, const QString& argument);  // text n with its "%s" filled in, tag -n
    void setBarMax(qint64 value);
    void setBarPosition(qint64 value);
    void startSpeedTimer();
    void stopSpeedTimer();
    bool removeFolderTree(const QString& folder);
    // The work folder of the run, and what an earlier run left there, removed.
    void clearWorkFolder();

    // Hand-over steps: run on the GUI thread.
    void showStatus();
    void showSize();
    void showSpeed();
    void applyBarMax();
    void applyBarPosition();
    void applyButtonsEnabled();
    void applyFullCheckEnabled();

    enum class Ending { Succeeded, Failed, HandedOver };
    Ending update();
    // The end steps: the final status (text 3 after a failure), both bars full, the taskbar
    // progress off, and the buttons: both after success, the full check alone after a failure.
    void endRun(bool succeeded, bool unexpected);
    void checkLocalFiles(WorkList& files, bool updateNeeded);
    bool transferFiles(WorkList& files);
    // The downloads of transferFiles, each true when the transfer failed: one request after the
    // other on webClient, or several at once on connections of their own.
    bool downloadOneByOne(const WorkList& files, TExtractorThread& extractor);
    bool downloadConcurrently(const WorkList& files, TExtractorThread& extractor);
    // Entry i's archive opened for the download, continuing what an earlier run kept of it; null
    // when the entry may not be fetched (the log says why), which fails the transfer without a
    // message box. Its folders are made only when its file takes its place.
    std::unique_ptr<Download> openDownload(const File& entry, qsizetype i);
    // Takes the first `bytes` of download's archive, kept from an earlier run, into its digest;
    // false when they cannot be read.
    bool digestHeld(Download& download, qint64 bytes);
    // Whether the archives still to fetch fit the disk beside its margin; when not, the player has
    // been told with the system's own words for a full disk.
    bool roomForArchives(const WorkList& files, const PartialArchives& partials);
    // The largest an entry's body may be: its size, when a signed manifest vouches for it.
    qint64 bodyLimit(const File& entry) const;
    // Queued for the extractor once its archive is complete; false when the extractor has ended.
    bool queueForExtraction(Download& download, TExtractorThread& extractor);
    // True once the swap script has the new build; false when the self-update failed.
    bool selfUpdate(const File& self, const ManifestDocument& manifest);

    // Work events of every request, on the update thread.
    void transferWorkBegin(qint64 workCountMax);
    void transferWork(qint64 workCount);
    void transferWorkEnd();
    // Once a second on the GUI thread while a transfer runs.
    void speedTimerTick();

    const DownloadSettings settings_;
    // launcherFile and exeDir filled in by the constructor.
    RunEnvironment environment_;
    TaskbarProgress** taskbarList_;
    quint64* storedTimestamp_;

    // What the run writes goes through here; opened when the run starts.
    std::unique_ptr<GameFolder> folder_;
    // The archives of the transfer, while it runs.
    PartialArchives* partials_ = nullptr;
    // A retry's pause ends early when the run is asked to stop (the destructor notifies).
    std::mutex pauseLock_;
    std::condition_variable pauseWake_;
    std::unique_ptr<HttpClient> webClient_;
    std::unique_ptr<QTimer> speedTimer_;
    qint64 barValue_ = 0;
    qint64 workCountSeen_ = 0;
    qint64 lastTickPosition_ = 0;  // written by the GUI thread while the timer runs
    qint64 bytesDone_ = 0;
    // Downloads one by one: where the current answer's body begins in its archive (a resumed one
    // begins after the bytes already there), and the archive's bytes counted in bytesDone_.
    qint64 bodyStart_ = 0;
    qint64 fileCounted_ = 0;
    qint64 totalBytes_ = 0;
    qint64 lastTickCounter_ = 0;  // written by the GUI thread while the timer runs
    qint64 tickCounter_ = 0;
    qint64 counterFrequency_ = 0;
    QString statusText_;
    QString speedText_;
    QString totalSizeText_;
    bool buttonsEnabled_ = false;
    int statusTag_ = 0;
    std::atomic<int> outcomeTag_{0};
};

}  // namespace korvalen
