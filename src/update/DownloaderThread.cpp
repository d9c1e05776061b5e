#include "DownloaderThread.h"

#include <QCoreApplication>
#include <QFileInfo>

#include <sys/stat.h>

#include <chrono>

#include "update/DataFile.h"
#include "update/ManifestTrust.h"
#include "update/UpdateLog.h"

namespace korvalen {

namespace {
constexpr qint64 kValueMask = ~TDownloaderThread::totalBarFlag;
}  // namespace

TDownloaderThread::TDownloaderThread(bool createSuspended, const DownloadSettings& settings,
                                     TaskbarProgress** taskbarList, quint64* storedTimestamp,
                                     RunEnvironment environment)
    : settings_(settings),
      environment_(std::move(environment)),
      taskbarList_(taskbarList),
      storedTimestamp_(storedTimestamp) {
    if (environment_.launcherFile.isEmpty()) {
        environment_.launcherFile = QCoreApplication::applicationFilePath();
    }
    if (environment_.exeDir.isEmpty()) {
        environment_.exeDir = QFileInfo(environment_.launcherFile).absolutePath();
    }
    environment_.exeDir = withTrailingSlash(environment_.exeDir);
    webClient_ = makeWebClient();
    speedTimer_ = std::make_unique<QTimer>();
    speedTimer_->setInterval(1000);
    QObject::connect(speedTimer_.get(), &QTimer::timeout, speedTimer_.get(), [this] { speedTimerTick(); });
    counterFrequency_ = std::chrono::steady_clock::period::den / std::chrono::steady_clock::period::num;
    if (!createSuspended) {
        start();
    }
}

TDownloaderThread::~TDownloaderThread() {
    speedTimer_->disconnect();
    speedTimer_->stop();
    // The worker writes the same hand-over texts and may still have a step queued for the lines;
    // only once it has ended are they ours to blank.
    stopAndWait();
    speedText_.clear();
    showSpeed();
    statusText_.clear();
    showSize();
}

std::unique_ptr<HttpClient> TDownloaderThread::makeWebClient() {
    auto client = std::make_unique<HttpClient>(environment_.http);
    client->setWorkHandlers({[this](qint64 n) { transferWorkBegin(n); },
                             [this](qint64 n) { transferWork(n); }, [this] { transferWorkEnd(); }});
    client->setCancelCheck([this] { return WorkerThread::stopRequested(); });
    return client;
}

void TDownloaderThread::replaceWebClient() {
    webClient_ = makeWebClient();
}

void TDownloaderThread::showDownloadError(const QString& text, const QString& caption) {
    if (environment_.errorBox != nullptr) {
        synchronize([&] { environment_.errorBox->showError(text, caption); });
    }
}

// --- hand-over steps (GUI thread) ---

void TDownloaderThread::showStatus() {
    settings_.statusLabel->setCaption(statusText_);
    settings_.statusLabel->setTag(statusTag_);
}

void TDownloaderThread::showSize() {
    settings_.sizeLabel->setCaption(statusText_);
}

void TDownloaderThread::showSpeed() {
    settings_.speedLabel->setCaption(speedText_);
}

void TDownloaderThread::applyBarMax() {
    if (barValue_ & totalBarFlag) {
        settings_.totalBar->setMax(barValue_ & kValueMask);
    } else {
        settings_.fileBar->setMax(barValue_);
    }
}

void TDownloaderThread::applyBarPosition() {
    if (barValue_ & totalBarFlag) {
        settings_.totalBar->setPosition(barValue_ & kValueMask);
        if (TaskbarProgress* bar = taskbar()) {
            bar->setProgressValue(settings_.totalBar->position(), settings_.totalBar->max());
        }
    } else {
        settings_.fileBar->setPosition(barValue_);
    }
}

void TDownloaderThread::applyButtonsEnabled() {
    settings_.startButton->setEnabled(buttonsEnabled_);
    settings_.fullCheckButton->setEnabled(buttonsEnabled_);
}

void TDownloaderThread::applyFullCheckEnabled() {
    settings_.fullCheckButton->setEnabled(buttonsEnabled_);
}

// --- helpers of the update thread ---

// The text is read inside the hand-over, on the GUI thread, where a language switch runs too: read
// before it, a switch in between would pair a caption of the old language with the tag.
void TDownloaderThread::status(int n) {
    synchronize([this, n] {
        statusTag_ = n;
        statusText_ = settings_.texts->text(n);
        showStatus();
    });
}

void TDownloaderThread::status(int n, const QString& argument) {
    synchronize([this, n, &argument] {
        statusTag_ = -n;
        statusText_ = settings_.texts->format(n, argument);
        showStatus();
    });
}

void TDownloaderThread::setBarMax(qint64 value) {
    barValue_ = value;
    synchronize([this] { applyBarMax(); });
}

void TDownloaderThread::setBarPosition(qint64 value) {
    barValue_ = value;
    synchronize([this] { applyBarPosition(); });
}

// The timer lives on the GUI thread, so it is started and stopped there; once stopSpeedTimer()
// has returned no tick can run any more.
void TDownloaderThread::startSpeedTimer() {
    synchronize([this] { speedTimer_->start(); });
}

void TDownloaderThread::stopSpeedTimer() {
    synchronize([this] { speedTimer_->stop(); });
}

bool TDownloaderThread::removeFolderTree(const QString& folder) {
    // A link in the folder's place goes as a link, whatever it points at.
    const std::optional<struct stat> there = folder_->statOf(folder);
    if (!there || !(S_ISDIR(there->st_mode) || S_ISLNK(there->st_mode))) {
        return false;
    }
    try {
        folder_->removeTree(folder);
        return true;
    } catch (const FolderError& e) {
        qCWarning(lcUpdate, "%s", e.what());
        return false;
    }
}

void TDownloaderThread::clearWorkFolder() {
    try {
        folder_->removeTree(environment_.exeDir + GameFolder::workFolderName());
    } catch (const FolderError& e) {
        qCWarning(lcUpdate, "%s", e.what());
    }
}

// --- the run ---

// Every way a run can end, apart from handing over to the swap script, goes through the end
// steps, so the player always learns how it ended and can always try again.
void TDownloaderThread::execute() {
    struct ThreadTlsState {
        ~ThreadTlsState() { releaseThreadTlsState(); }
    } releasedAtTheEnd;
    Ending ending = Ending::Failed;
    bool unexpected = false;
    try {
        ending = update();
    } catch (const std::exception& e) {
        qCWarning(lcUpdate, "the update run ended by an error: %s", e.what());
        unexpected = true;
    } catch (...) {
        qCWarning(lcUpdate, "the update run ended by an error");
        unexpected = true;
    }
    if (ending == Ending::HandedOver) {
        return;
    }
    try {
        endRun(ending == Ending::Succeeded, unexpected);
    } catch (const std::exception& e) {
        qCWarning(lcUpdate, "the update run could not show how it ended: %s", e.what());
    }
}

TDownloaderThread::Ending TDownloaderThread::update() {
    WorkList files;
    QBuffer downloadBuffer;
    downloadBuffer.open(QIODevice::ReadWrite);

    buttonsEnabled_ = false;
    synchronize([this] { applyButtonsEnabled(); });
    status(8);

    folder_ = std::make_unique<GameFolder>(environment_.exeDir);
    // What a run killed before its end left of its temporary files goes now; what this run leaves
    // goes when it ends, however it ends.
    clearWorkFolder();
    struct WorkFolderCleanup {
        TDownloaderThread& run;
        ~WorkFolderCleanup() { run.clearWorkFolder(); }
    } cleanup{*this};

    const bool fetched = fetchToStream(*this, manifestAddress(settings_.baseUrl), downloadBuffer,
                                       QStringLiteral("files.xml"), environment_.manifestLimit);
    if (!fetched || downloadBuffer.size() == 0) {
        return Ending::Failed;
    }
    // Not a single entry is read from bytes the operator's key has not signed.
    const bool keyed = !environment_.manifestKey.isEmpty();
    if (keyed &&
        !manifestSignatureHolds(*this, settings_.baseUrl, downloadBuffer.data(), environment_.manifestKey)) {
        return Ending::Failed;
    }
    statusText_.clear();
    synchronize([this] {
        showStatus();
        showSize();
    });

    const ManifestDocument manifest = ManifestDocument::parse(downloadBuffer.data());
    const quint64 manifestTimestamp = manifest.timestamp();
    if (manifest.childCount() < 2) {
        throw ManifestError("the manifest names no files: its root has only the header");
    }
    const std::optional<File> self = manifest.selfEntry();
    const qsizetype firstEntry = self ? 2 : 1;
    if (keyed) {
        // All of it before any of it is acted on, the launcher's own build above all.
        files = manifest.entries(firstEntry);
        checkSignedManifest(manifestTimestamp, *storedTimestamp_, self, files);
    }
    if (self && !environment_.ignoreSelfElement) {
        QString running;
        fileMd5Hex(environment_.launcherFile, running);
        if (running != self->hash) {
            return selfUpdate(*self, manifest) ? Ending::HandedOver : Ending::Failed;
        }
    }
    if (!keyed) {
        files = manifest.entries(firstEntry);
    }

    const bool updateNeeded = settings_.fullCheck || timestampGreater(manifestTimestamp, *storedTimestamp_);
    if (updateNeeded && settings_.backup) {
        const QString backupFolder = environment_.exeDir + QStringLiteral("backup");
        removeFolderTree(backupFolder);
        try {
            folder_->makeFolder(backupFolder);
        } catch (const FolderError& e) {
            qCWarning(lcUpdate, "%s", e.what());
        }
    }
    checkLocalFiles(files, updateNeeded);
    if (transferFiles(files)) {
        return Ending::Failed;
    }
    if (timestampGreater(manifestTimestamp, *storedTimestamp_)) {
        writeDataFile(*folder_, dataFilePath(environment_.exeDir, settings_.gameExe), manifestTimestamp);
        *storedTimestamp_ = manifestTimestamp;
    }
    return Ending::Succeeded;
}

void TDownloaderThread::endRun(bool succeeded, bool unexpected) {
    stopSpeedTimer();
    if (!succeeded) {
        // With the speed timer stopped, a speed or an amount left on the lines would be stale. The
        // amount that an ordinary failure leaves tells how far the transfer came; after an
        // unexpected error it may belong to anything.
        speedText_.clear();
        synchronize([this] { showSpeed(); });
        if (unexpected) {
            statusText_.clear();
            synchronize([this] { showSize(); });
        }
        statusTag_ = 3;
    }
    // A final status of a text of its own is read in the current language.
    synchronize([this] {
        if (statusTag_ > 0) {
            statusText_ = settings_.texts->text(statusTag_);
        }
        showStatus();
    });
    setBarPosition(settings_.fileBar->max());
    setBarPosition(settings_.totalBar->max() | totalBarFlag);
    if (TaskbarProgress* bar = taskbar()) {
        bar->setProgressState(TaskbarProgress::State::NoProgress);
    }
    // The game starts only from a folder that is known to be good; a full check can always be tried
    // again, so that a failed run never leaves the player with nothing to press.
    buttonsEnabled_ = true;
    if (succeeded) {
        synchronize([this] { applyButtonsEnabled(); });
    } else {
        synchronize([this] { applyFullCheckEnabled(); });
    }
    outcomeTag_ = statusTag_;
}

}  // namespace korvalen
