#include "ExtractorThread.h"

#include <QFile>
#include <QFileInfo>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>

#include "platform/Digest.h"
#include "update/Decompress.h"
#include "update/Manifest.h"
#include "update/UpdateLog.h"
#include "update/bz2/Bzip2BlockDecoder.h"
#include "update/bz2/DecodePool.h"

namespace korvalen {

// Manual reset: once set it lets every wait through until it is reset.
class TExtractorThread::WakeEvent {
public:
    void set() {
        {
            std::lock_guard lock(lock_);
            signalled_ = true;
        }
        changed_.notify_all();
    }
    void reset() {
        std::lock_guard lock(lock_);
        signalled_ = false;
    }
    void wait() {
        std::unique_lock lock(lock_);
        changed_.wait(lock, [this] { return signalled_; });
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    bool signalled_ = false;  // guarded by lock_
};

namespace {

std::string local8(const QString& text) {
    return QFile::encodeName(text).toStdString();
}

constexpr qint64 kCopyPiece = 131072;
// An archive is unpacked block by block on the whole pool only when it has a block (at most 900 kB
// of compressed bytes) for every thread: one of fewer blocks would leave the other threads idle
// while it unpacks alone, so it is unpacked whole beside others, several at once.
constexpr qint64 kBlockParallelPerThread = 1 << 20;
// Files unpacked whole in flight at once, per thread of the pool, and the bytes of their archives
// at most: each holds an open part file, and its unpacked bytes on the disk, until its turn to be
// placed comes.
constexpr std::size_t kFilesInFlightPerThread = 2;
constexpr qint64 kBytesInFlightPerThread = qint64(16) << 20;

// The size of the archive, when the sender did not say: only to choose how it is unpacked.
qint64 sizeHint(const Data& data) {
    if (data.archiveSize >= 0) {
        return data.archiveSize;
    }
    struct stat info {};
    return ::stat(QFile::encodeName(data.archivePath).constData(), &info) == 0 ? info.st_size : 0;
}

// The unpacked bytes go to a part file in the work folder, which takes the target's place by one
// rename once they are complete and verified against the digests the manifest names. Until then the old
// file stays as it was; a part file that is never placed is removed. The part file digests what
// is written to it, so a file is never read back to be verified.
class PartFile {
public:
    PartFile(const GameFolder& folder, const Data& data, qint64 limit, const DiskMargin& margin)
        : folder_(folder), data_(data), file_(data.partPath) {
        folder_.openForWriting(file_, data_.partPath);
        file_.setSizeLimit(limit);
        file_.setDiskMargin(margin);
        file_.digest(!data.sha256.isEmpty());
    }
    ~PartFile() {
        if (!placed_) {
            file_.close();
            try {
                folder_.remove(data_.partPath);
            } catch (const FolderError& e) {
                qCWarning(lcUpdate, "%s", e.what());
            }
        }
    }
    PartFile(const PartFile&) = delete;
    PartFile& operator=(const PartFile&) = delete;

    QFile& file() { return file_; }

    // Verified against each digest the manifest names; a file that fails either is not placed.
    // Closes the file: what is left is its rename.
    void complete() {
        if (!data_.hash.isEmpty()) {
            const QString digest = file_.hex();
            if (digest != data_.hash) {
                throw std::runtime_error("the unpacked file's MD5 " + digest.toStdString() +
                                         " is not the manifest's " + local8(data_.hash));
            }
        }
        if (!data_.sha256.isEmpty()) {
            const QString digest = file_.sha256Hex();
            if (digest != data_.sha256) {
                throw std::runtime_error("the unpacked file's SHA-256 " + digest.toStdString() +
                                         " is not the manifest's " + local8(data_.sha256));
            }
        }
        // Writing in place would have kept the replaced file's permissions (a game executable stays
        // executable); the new file takes them over so that the rename keeps them too.
        if (const auto old = folder_.statOf(data_.targetPath); old && S_ISREG(old->st_mode)) {
            if (::fchmod(file_.handle(), old->st_mode & 07777) != 0) {
                qCWarning(lcUpdate, "cannot give %s the mode of the file it replaces: %s",
                          local8(data_.partPath).c_str(), std::strerror(errno));
            }
        }
        file_.close();
        if (file_.error() != QFileDevice::NoError) {
            throw std::runtime_error("cannot write " + local8(data_.partPath) + ": " +
                                     local8(file_.errorString()));
        }
    }

    void place() {
        // rename(2) replaces the target in one step: whoever looks sees the old file or the new one.
        folder_.rename(data_.partPath, data_.targetPath, true);
        placed_ = true;
    }

private:
    const GameFolder& folder_;
    const Data& data_;
    BoundedFile file_;
    bool placed_ = false;
};

// The copy passes through the part file's name and takes its place whole. A backup that cannot be
// made does not stop the update; it is only reported.
void copyToBackup(const GameFolder& folder, const Data& data, const DiskMargin& margin) {
    try {
        QFile archive(data.archivePath);
        folder.openForReading(archive, data.archivePath);
        BoundedFile copy(data.partPath);
        folder.openForWriting(copy, data.partPath);
        copy.setDiskMargin(margin);
        QByteArray piece(kCopyPiece, Qt::Uninitialized);
        for (;;) {
            const qint64 got = archive.read(piece.data(), piece.size());
            if (got < 0) {
                throw FolderError("cannot read " + local8(data.archivePath) + ": " +
                                  local8(archive.errorString()));
            }
            if (got == 0) {
                break;
            }
            if (copy.write(piece.constData(), got) != got) {
                throw FolderError("cannot write " + local8(data.partPath) + ": " +
                                  local8(copy.errorString()));
            }
        }
        copy.close();
        folder.rename(data.partPath, data.backupPath, true);
    } catch (const std::exception& e) {
        qCWarning(lcUpdate, "no backup copy at %s: %s", local8(data.backupPath).c_str(), e.what());
        try {
            folder.remove(data.partPath);
        } catch (const FolderError&) {
            // The work folder goes at the end of the run in any case.
        }
    }
}

}  // namespace

// One small archive unpacked on the pool. The job writes every field but done, then sets done
// under jobLock_; the extraction thread reads the fields only once it has seen done.
struct TExtractorThread::FileJob {
    explicit FileJob(Data entry) : data(std::move(entry)) {}

    const Data data;
    qint64 windowBytes = 0;   // counted in windowBytes_ while the job is in the window
    qint64 archiveBytes = 0;  // the archive's size as the job found it
    bool done = false;        // guarded by jobLock_
    bool ok = false;
    std::string error;
    // Complete and verified, waiting to be renamed into place; removed unless it is.
    std::optional<PartFile> part;
};

TExtractorThread::TExtractorThread(LabelView* statusLabel, BarView* fileBar, const TextList* texts)
    : statusLabel_(statusLabel),
      fileBar_(fileBar),
      texts_(texts),
      wakeEvent_(std::make_unique<WakeEvent>()) {}

TExtractorThread::~TExtractorThread() {
    // A stop request alone would leave the thread asleep on wakeEvent_.
    if (isRunning()) {
        finish();
        waitFor();
    }
    pool_.reset();
}

void TExtractorThread::push(const Data& data) {
    {
        std::lock_guard lock(queueLock_);
        queue_.push_back(data);
    }
    wakeEvent_->set();
}

void TExtractorThread::finish() {
    requestStop();
    wakeEvent_->set();
}

void TExtractorThread::execute() {
    const int threads = decodeThreads_ > 0 ? decodeThreads_ : DecodePool::idealThreads();
    if (threads <= 1) {
        executeAlone();
        return;
    }
    if (!pool_) {
        pool_ = std::make_unique<DecodePool>(threads);
    }
    executeOnPool();
}

bool TExtractorThread::takeQueued(Data& data) {
    std::lock_guard lock(queueLock_);
    if (queue_.empty()) {
        return false;
    }
    data = std::move(queue_.front());
    queue_.pop_front();
    return true;
}

void TExtractorThread::executeAlone() {
    for (;;) {
        // Read before the queue is emptied: every push that came before finish() is seen below.
        const bool noMoreWork = stopRequested();
        if (!noMoreWork) {
            wakeEvent_->wait();
            wakeEvent_->reset();
        }
        Data data;
        while (takeQueued(data)) {
            if (!extract(data)) {
                success_.store(false);
                requestStop();
                return;
            }
        }
        if (noMoreWork) {
            return;
        }
    }
}

// As executeAlone(), with small archives handed to the pool as they come and placed as their turn
// comes; the extraction thread also wakes when a job ends, so that finished files take their
// places while the downloads go on.
void TExtractorThread::executeOnPool() {
    struct EndJobs {
        TExtractorThread& extractor;
        ~EndJobs() { extractor.endJobs(); }
    } endJobs{*this};
    const auto fail = [this] {
        success_.store(false);
        requestStop();
    };
    for (;;) {
        const bool noMoreWork = stopRequested();
        if (!noMoreWork) {
            bool frontDone = false;
            if (!window_.empty()) {
                std::lock_guard lock(jobLock_);
                frontDone = window_.front()->done;
            }
            if (!frontDone) {
                wakeEvent_->wait();
                wakeEvent_->reset();
            }
        }
        if (!placeReady()) {
            fail();
            return;
        }
        Data data;
        while (takeQueued(data)) {
            if (!admit(std::move(data))) {
                fail();
                return;
            }
        }
        if (noMoreWork) {
            if (!placeAll(true)) {
                fail();
            }
            return;
        }
    }
}

// A large archive is unpacked here, block-parallel, once everything before it has taken its place;
// a small one waits for room in the window and goes to the pool.
bool TExtractorThread::admit(Data&& data) {
    const qint64 size = sizeHint(data);
    const qint64 threads = pool_->threads();
    if (size >= kBlockParallelPerThread * threads) {
        return placeAll(false) && extract(data);
    }
    const std::size_t most = kFilesInFlightPerThread * static_cast<std::size_t>(threads);
    while (!window_.empty() &&
           (window_.size() >= most || windowBytes_ + size > kBytesInFlightPerThread * threads)) {
        if (!placeFront(false)) {
            return false;
        }
    }
    auto job = std::make_unique<FileJob>(std::move(data));
    job->windowBytes = size;
    windowBytes_ += size;
    post(*job);
    window_.push_back(std::move(job));
    return true;
}

void TExtractorThread::post(FileJob& job) {
    {
        std::lock_guard lock(jobLock_);
        ++jobsOutstanding_;
    }
    // The window owns the job until the job has ended: endJobs() waits for that.
    pool_->post([this, &job] { runFileJob(job); }, DecodePool::Lane::File);
}

// Everything extractEntry() does short of the rename, on a thread of the pool.
void TExtractorThread::runFileJob(FileJob& job) {
    if (!cancelJobs_.load()) {
        try {
            if (folder_ == nullptr) {
                throw std::logic_error("the extractor has no game folder to write into");
            }
            QFile archive(job.data.archivePath);
            folder_->openForReading(archive, job.data.archivePath);
            job.archiveBytes = archive.size();
            if (job.data.backup) {
                copyToBackup(*folder_, job.data, margin_);
            }
            job.part.emplace(*folder_, job.data, unpackedLimit_, margin_);
            if (!decompressStream(archive, job.part->file())) {
                throw std::runtime_error("it does not decompress");
            }
            archive.close();
            job.part->complete();
            job.ok = true;
        } catch (const std::exception& e) {
            job.error = e.what();
        } catch (...) {
            job.error = "an unknown error";
        }
        if (!job.ok) {
            job.part.reset();
        }
    }
    {
        std::lock_guard lock(jobLock_);
        job.done = true;
    }
    wakeEvent_->set();
    // The last step that touches the extractor: once the count is 0 it may be gone.
    std::lock_guard lock(jobLock_);
    --jobsOutstanding_;
    jobChanged_.notify_all();
}

// Places the oldest file of the window, waiting for it if need be. After finish() the display
// follows: the file is announced when it is reached unfinished, or when it is placed and a
// hand-over is due (always for the last one), so that the display moves in queue order and
// never more often than progressInterval_.
bool TExtractorThread::placeFront(bool last) {
    FileJob& job = *window_.front();
    const auto due = [this] { return std::chrono::steady_clock::now() - lastProgress_ >= progressInterval_; };
    {
        std::unique_lock lock(jobLock_);
        if (!job.done) {
            if (stopRequested() && shownJob_ != &job && due()) {
                lock.unlock();
                currentName_ = QFileInfo(job.data.targetPath).fileName();
                announce(job.windowBytes);
                shownJob_ = &job;
                lock.lock();
            }
            jobChanged_.wait(lock, [&] { return job.done; });
        }
    }
    if (!job.ok) {
        qCWarning(lcUpdate, "could not extract %s: %s", local8(job.data.archivePath).c_str(),
                  job.error.c_str());
        return false;
    }
    try {
        job.part->place();
    } catch (const std::exception& e) {
        qCWarning(lcUpdate, "could not extract %s: %s", local8(job.data.archivePath).c_str(), e.what());
        return false;
    }
    try {
        folder_->remove(job.data.archivePath);
    } catch (const FolderError& e) {
        qCWarning(lcUpdate, "%s", e.what());
    }
    if (stopRequested()) {
        const qint64 size = job.archiveBytes;
        if (shownJob_ == &job) {
            const bool rescale = size != archiveSize_;
            synchronize([this, size, rescale] {
                if (rescale) {
                    fileBar_->setMax(size);
                }
                fileBar_->setPosition(size);
            });
            lastProgress_ = std::chrono::steady_clock::now();
        } else if (last || due()) {
            const QString name = QFileInfo(job.data.targetPath).fileName();
            synchronize([this, size, &name] {
                statusText_ = texts_->format(5, name);
                showExtracting();
                fileBar_->setMax(size);
                fileBar_->setPosition(size);
            });
            lastProgress_ = std::chrono::steady_clock::now();
        }
        announcePending_ = false;
    }
    shownJob_ = nullptr;
    windowBytes_ -= job.windowBytes;
    window_.pop_front();
    return true;
}

bool TExtractorThread::placeReady() {
    for (;;) {
        if (window_.empty()) {
            return true;
        }
        {
            std::lock_guard lock(jobLock_);
            if (!window_.front()->done) {
                return true;
            }
        }
        if (!placeFront(false)) {
            return false;
        }
    }
}

bool TExtractorThread::placeAll(bool nothingFollows) {
    while (!window_.empty()) {
        if (!placeFront(nothingFollows && window_.size() == 1)) {
            return false;
        }
    }
    return true;
}

// No job may run, or touch the folder, once execute() has returned: those not begun end at once,
// the others are waited for; part files of files that were not placed go with the window.
void TExtractorThread::endJobs() {
    cancelJobs_.store(true);
    {
        std::unique_lock lock(jobLock_);
        jobChanged_.wait(lock, [this] { return jobsOutstanding_ == 0; });
    }
    window_.clear();
    windowBytes_ = 0;
    shownJob_ = nullptr;
}

bool TExtractorThread::extract(const Data& data) {
    try {
        extractEntry(data);
        return true;
    } catch (const std::exception& e) {
        qCWarning(lcUpdate, "could not extract %s: %s", local8(data.archivePath).c_str(), e.what());
    } catch (...) {
        qCWarning(lcUpdate, "could not extract %s", local8(data.archivePath).c_str());
    }
    return false;
}

void TExtractorThread::extractEntry(const Data& data) {
    if (folder_ == nullptr) {
        throw std::logic_error("the extractor has no game folder to write into");
    }
    QFile archive(data.archivePath);
    folder_->openForReading(archive, data.archivePath);
    if (data.backup) {
        copyToBackup(*folder_, data, margin_);
    }
    PartFile part(*folder_, data, unpackedLimit_, margin_);
    currentName_ = QFileInfo(data.targetPath).fileName();
    archiveSize_ = archive.size();
    if (stopRequested()) {
        announce(archiveSize_);
    }
    bool ok = false;
    if (pool_) {
        // Block by block on the pool, this thread writing: it stops only with the stream.
        Bzip2BlockDecoder::Options options;
        options.progressInterval = progressInterval_;
        options.progress = [this](qint64 consumed) { extractProgress(consumed); };
        const Bzip2BlockDecoder decoder(*pool_, std::move(options));
        ok = decoder.decompress(archive, part.file()).outcome == Bzip2BlockDecoder::Outcome::Done;
    } else {
        archiveStream_ = &archive;
        ok = decompressStream(archive, part.file(), [this] { extractProgress(archiveStream_->pos()); });
        archiveStream_ = nullptr;
    }
    archive.close();
    if (!ok) {
        throw std::runtime_error("it does not decompress");
    }
    part.complete();
    part.place();
    try {
        folder_->remove(data.archivePath);
    } catch (const FolderError& e) {
        qCWarning(lcUpdate, "%s", e.what());
    }
}

void TExtractorThread::extractProgress(qint64 position) {
    // While files still download, the status line and the file bar belong to the transfer.
    if (!stopRequested()) {
        return;
    }
    if (announcePending_) {
        announce(archiveSize_);
    }
    const auto now = std::chrono::steady_clock::now();
    const bool atEnd = position == archiveSize_;
    if (position == lastShownPosition_ || (!atEnd && now - lastProgress_ < progressInterval_)) {
        return;
    }
    lastProgress_ = now;
    lastShownPosition_ = position;
    barValue_ = position;
    synchronize([this] { applyFileBarPosition(); });
}

// Takes the display over for the file being unpacked (currentName_): at its next progress step
// for the file that was unpacking when the downloads ended, before decompression for every later
// one. One hand-over for the name and the bar's new scale.
void TExtractorThread::announce(qint64 archiveSize) {
    announcePending_ = false;
    lastProgress_ = {};
    lastShownPosition_ = -1;
    archiveSize_ = archiveSize;
    barValue_ = archiveSize;
    // Read inside the hand-over, where a language switch runs too.
    synchronize([this] {
        statusText_ = texts_->format(5, currentName_);
        showExtracting();
        applyFileBarMax();
    });
}

void TExtractorThread::showExtracting() {
    statusLabel_->setCaption(statusText_);
    statusLabel_->setTag(-5);
}

void TExtractorThread::applyFileBarMax() {
    fileBar_->setMax(barValue_);
}

void TExtractorThread::applyFileBarPosition() {
    fileBar_->setPosition(barValue_);
}

}  // namespace korvalen
