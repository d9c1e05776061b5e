#include "ExtractorThread.h"

#include <QFile>
#include <QFileInfo>

#include <sys/stat.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <stdexcept>
#include <string>

#include "platform/Digest.h"
#include "update/Decompress.h"
#include "update/Manifest.h"
#include "update/UpdateLog.h"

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
    void place() {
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
    for (;;) {
        // Read before the queue is emptied: every push that came before finish() is seen below.
        const bool noMoreWork = stopRequested();
        if (!noMoreWork) {
            wakeEvent_->wait();
            wakeEvent_->reset();
        }
        for (;;) {
            Data data;
            {
                std::lock_guard lock(queueLock_);
                if (queue_.empty()) {
                    break;
                }
                data = std::move(queue_.front());
                queue_.pop_front();
            }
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
    if (stopRequested()) {
        announce(archive);
    }
    archiveStream_ = &archive;
    const bool ok = decompressStream(archive, part.file(), [this] { extractProgress(); });
    archiveStream_ = nullptr;
    archive.close();
    if (!ok) {
        throw std::runtime_error("it does not decompress");
    }
    part.place();
    try {
        folder_->remove(data.archivePath);
    } catch (const FolderError& e) {
        qCWarning(lcUpdate, "%s", e.what());
    }
}

void TExtractorThread::extractProgress() {
    // While files still download, the status line and the file bar belong to the transfer.
    if (!stopRequested()) {
        return;
    }
    if (announcePending_) {
        announce(*archiveStream_);
    }
    const qint64 position = archiveStream_->pos();
    const auto now = std::chrono::steady_clock::now();
    const bool atEnd = position == archiveStream_->size();
    if (position == lastShownPosition_ || (!atEnd && now - lastProgress_ < progressInterval_)) {
        return;
    }
    lastProgress_ = now;
    lastShownPosition_ = position;
    barValue_ = position;
    synchronize([this] { applyFileBarPosition(); });
}

// Takes the display over for the file being unpacked: at its next progress step for the file that
// was unpacking when the downloads ended, before decompression for every later one.
void TExtractorThread::announce(const QIODevice& archive) {
    announcePending_ = false;
    lastProgress_ = {};
    lastShownPosition_ = -1;
    statusText_ = texts_->format(5, currentName_);
    synchronize([this] { showExtracting(); });
    barValue_ = archive.size();
    synchronize([this] { applyFileBarMax(); });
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
