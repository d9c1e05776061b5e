// The game folder as the update run writes into it. Nothing the run writes, creates or deletes may
// end up outside exeDir, whatever links the folder holds, so every such step goes through here:
// the folder that will hold a file is opened one component at a time below exeDir (a real folder
// is entered without following anything; a link is followed only to a folder that, once opened,
// is found to lie inside exeDir by walking up from it), and the step itself is made relative to
// that open folder. A link as the last component is replaced (by rename) or refused, never
// followed. What the run writes whole goes first to its work folder and then takes its place by
// one rename, so that a kill leaves the old file or the new one and never a part.
//
// The work folder, exeDir + ".korvalen-work/", holds every temporary file of a run: downloaded
// archives, unpacked files before their rename, whole files before theirs. No manifest entry may
// lie in it or name it, so no game file can ever be one of them. Each run removes what an earlier
// run left there when it starts, and the folder itself when it ends.
//
// Paths given here are local paths below exeDir (exeDir + relative path, "/" between folders), as
// Manifest.h builds them.
//
// Thread contract: immutable after construction apart from a counter of temporary names; one
// object may be used from several threads at once (the update thread and the extraction thread).
#pragma once

#include <QByteArray>
#include <QFile>
#include <QString>

#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <functional>
#include <optional>
#include <stdexcept>

namespace korvalen {

// A step on the game folder that failed or was refused; the message names the path and what the
// system said, or why the step would have led outside the folder.
class FolderError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A folder on the way to a path does not exist (and was not to be created).
class FolderMissing : public FolderError {
public:
    using FolderError::FolderError;
};

// An open file descriptor with one owner.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd();
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int get() const { return fd_; }
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    explicit operator bool() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

class GameFolder {
public:
    // Opens exeDir (ending with "/"); links on the way to exeDir itself are followed, as they
    // make it what it is. Throws FolderError.
    explicit GameFolder(const QString& exeDir);

    const QString& exeDir() const { return exeDir_; }
    // exeDir, open (O_PATH): for what asks about its file system.
    int descriptor() const { return root_.get(); }

    // ".korvalen-work", directly in exeDir.
    static QString workFolderName();
    // exeDir + ".korvalen-work/" + name.
    QString workPath(const QString& name) const;
    // Whether a manifest path (either separator) lies in the work folder or names it. Compared
    // without regard to case, as a case-insensitive file system would.
    static bool inWorkFolder(const QString& manifestPath);

    // The folder that holds path's last component, open, and that component's name.
    struct Place {
        UniqueFd folder;
        QByteArray name;
    };
    // Missing folders on the way are created when create is set. Throws FolderError when the
    // folder would lie outside exeDir, when something on the way is not a folder, when path names
    // no file (it ends in "/") or is not below exeDir, and with the system's reason otherwise.
    Place place(const QString& path, bool create) const;

    // Creates (or truncates) path and opens file on it, unbuffered, with mode WriteOnly or
    // ReadWrite; missing folders are created. A link at path is refused: only the run's own
    // files (in the work folder, or a backup copy) are opened this way.
    void openForWriting(QFile& file, const QString& path,
                        QIODevice::OpenMode mode = QIODevice::WriteOnly) const;
    // Opens path for reading; a link at path is refused.
    void openForReading(QFile& file, const QString& path) const;
    // Opens the regular file path for writing after what it holds (write-only, unbuffered); a
    // link or anything but a regular file at path is refused, and nothing is created.
    void openToContinue(QFile& file, const QString& path) const;
    // The content of the regular file path when it has at most `most` bytes; nullopt when there
    // is none, or something else (a link, a FIFO, a larger file) is there.
    std::optional<QByteArray> readSmallFile(const QString& path, qint64 most) const;
    // Puts from in to's place in one step; a file or link at to is replaced, never followed.
    void rename(const QString& from, const QString& to, bool createFolders) const;
    // Writes bytes as path whole: into the work folder, then renamed into place. mode, when set,
    // is the file's permission bits whatever the umask. Missing folders are created only when
    // createFolders is set.
    void writeWhole(const QString& path, const QByteArray& bytes, std::optional<mode_t> mode,
                    bool createFolders) const;
    // Removes the file (or link) path; nothing when there is none.
    void remove(const QString& path) const;
    // Removes path and, when it is a folder, everything in it; links inside are removed, never
    // followed. Nothing when there is none.
    void removeTree(const QString& path) const;
    // Removes what the folder path holds apart from the regular files whose names keep accepts;
    // links inside are removed, never followed. When path is no real folder (a link in its place
    // goes as a link), or nothing in it was kept, path goes too. True when something was kept.
    bool removeTreeExcept(const QString& path, const std::function<bool(const QByteArray& name)>& keep) const;
    // Creates the folder path (and any missing above it); nothing when it is there.
    void makeFolder(const QString& path) const;
    // What lies at path, without following a link there; nullopt when nothing does (or a folder
    // on the way is missing).
    std::optional<struct stat> statOf(const QString& path) const;

private:
    QByteArray relativeBytes(const QString& path) const;
    bool inside(int folder) const;
    UniqueFd enter(int parent, const QByteArray& name, bool create, const QByteArray& shown) const;

    QString exeDir_;
    UniqueFd root_;
    dev_t rootDevice_ = 0;
    ino_t rootInode_ = 0;
    mutable std::atomic<unsigned> wholeCounter_{0};
};

}  // namespace korvalen
