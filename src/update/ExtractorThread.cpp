#include "ExtractorThread.h"

#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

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

std::filesystem::path nativePath(const QString& path) {
    return std::filesystem::path(local8(path));
}

// The unpacked bytes go to a file beside the target, which takes the target's place by one rename
// once they are complete and, when the manifest names a hash, verified. Until then the old file
// stays as it was; a part file that is never placed is removed.
// The part file digests what is written to it, so a file is never read back to be verified.
class HashingFile : public QFile {
public:
    using QFile::QFile;
    QString hex() { return md5_.hex(); }

protected:
    qint64 writeData(const char* data, qint64 length) override {
        const qint64 written = QFile::writeData(data, length);
        if (written > 0) {
            md5_.add(data, static_cast<std::size_t>(written));
        }
        return written;
    }

private:
    Md5 md5_;
};

class PartFile {
public:
    explicit PartFile(const QString& targetPath)
        : targetPath_(targetPath), file_(targetPath + QStringLiteral(".part")) {
        if (!file_.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
            throw std::runtime_error("cannot create " + local8(file_.fileName()) + ": " +
                                     local8(file_.errorString()));
        }
    }
    ~PartFile() {
        if (!placed_) {
            file_.close();
            QFile::remove(file_.fileName());
        }
    }
    PartFile(const PartFile&) = delete;
    PartFile& operator=(const PartFile&) = delete;

    QFile& file() { return file_; }

    void place(const QString& hash) {
        const bool flushed = file_.flush();
        file_.close();
        if (!flushed || file_.error() != QFileDevice::NoError) {
            throw std::runtime_error("cannot write " + local8(file_.fileName()) + ": " +
                                     local8(file_.errorString()));
        }
        if (!hash.isEmpty()) {
            const QString digest = file_.hex();
            if (digest != hash) {
                throw std::runtime_error("the unpacked file's MD5 " + digest.toStdString() +
                                         " is not the manifest's " + local8(hash));
            }
        }
        // Writing in place would have kept the replaced file's permissions (a game executable stays
        // executable); the new file takes them over so that the rename keeps them too.
        std::error_code error;
        const std::filesystem::file_status old = std::filesystem::status(nativePath(targetPath_), error);
        if (!error && std::filesystem::is_regular_file(old)) {
            std::filesystem::permissions(nativePath(file_.fileName()), old.permissions(), error);
        }
        // rename(2) replaces the target in one step: whoever looks sees the old file or the new one.
        if (::rename(QFile::encodeName(file_.fileName()).constData(),
                     QFile::encodeName(targetPath_).constData()) != 0) {
            throw std::runtime_error("cannot put the file in place of " + local8(targetPath_) + ": " +
                                     std::strerror(errno));
        }
        placed_ = true;
    }

private:
    QString targetPath_;
    HashingFile file_;
    bool placed_ = false;
};

// A backup that cannot be made does not stop the update; it is only reported.
void copyToBackup(const QString& archivePath, const QString& backupPath) {
    const std::filesystem::path to = nativePath(backupPath);
    std::error_code error;
    std::filesystem::create_directories(to.parent_path(), error);
    std::filesystem::copy_file(nativePath(archivePath), to, std::filesystem::copy_options::overwrite_existing,
                               error);
    if (error) {
        qCWarning(lcUpdate, "no backup copy at %s: %s", to.c_str(), error.message().c_str());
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
    QFile archive(data.archivePath);
    if (!archive.open(QIODevice::ReadOnly)) {
        throw std::runtime_error("cannot open it: " + local8(archive.errorString()));
    }
    PartFile part(data.targetPath);
    if (data.backup) {
        copyToBackup(data.archivePath, data.backupPath);
    }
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
    part.place(data.hash);
    QFile::remove(data.archivePath);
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
