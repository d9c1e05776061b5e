/*
 * Carries out file steps below one game folder relative to open folder descriptors, so that
 * renaming a folder or swapping a link meanwhile cannot redirect a step already under way. The
 * constructor opens the root and remembers its device and inode. From there place() walks a path
 * down one component at a time through enter(), which has inside() judge links, and hands back the
 * last folder, open, with the final name. Opening, renaming, removing and looking up all start
 * with place() and end in one call on that pair. writeWhole() combines them: a temporary file in
 * the work folder, then a rename.
 */
#include "update/GameFolder.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "update/Manifest.h"

namespace korvalen {

namespace {

// O_PATH gives a descriptor that serves as a base for the *at calls and for fstat without read
// permission on the folder. It cannot be listed, which is why removeTreeAt opens its folders with
// O_RDONLY instead.
constexpr int kFolderFlags = O_PATH | O_DIRECTORY | O_CLOEXEC;
// Deeper than any real path; a walk up that does not reach exeDir or "/" by then has gone astray.
constexpr int kMostLevels = 4096;

std::string shown(const QString& path) {
    return QFile::encodeName(path).toStdString();
}

std::string reason(int error) {
    // "Too many levels of symbolic links" is what O_NOFOLLOW says about a link; say what it means.
    return error == ELOOP ? std::string("a link is in the way") : std::string(std::strerror(error));
}

[[noreturn]] void fail(const std::string& what, int error) {
    throw FolderError(what + ": " + reason(error));
}

bool sameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool isMissing(int error) {
    return error == ENOENT;
}

// A single write may take only part of the bytes: if 6 of 10 go out, the next round writes 4 from
// offset 6. Empty input writes nothing and succeeds.
void writeAll(int fd, const QByteArray& bytes, const std::string& what) {
    qsizetype done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.constData() + done, static_cast<size_t>(bytes.size() - done));
        if (n < 0) {
            // An interrupted call has written nothing, so the same range is tried again.
            if (errno == EINTR) {
                continue;
            }
            fail("cannot write " + what, errno);
        }
        done += n;
    }
}

}  // namespace

UniqueFd::~UniqueFd() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

// Closes the descriptor held so far before taking the other's; the loops that walk folders rely on
// this to let go of the previous level. Without the self check, an object assigned to itself would
// keep a number it had just closed.
UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        fd_ = other.release();
    }
    return *this;
}

GameFolder::GameFolder(const QString& exeDir) : exeDir_(withTrailingSlash(exeDir)) {
    root_ = UniqueFd(::open(QFile::encodeName(exeDir_).constData(), kFolderFlags));
    if (!root_) {
        fail("cannot open the game folder " + shown(exeDir_), errno);
    }
    struct stat info {};
    if (::fstat(root_.get(), &info) != 0) {
        fail("cannot look at the game folder " + shown(exeDir_), errno);
    }
    // The pair identifies the folder whatever name it is reached by; inside() compares against it
    // instead of comparing paths.
    rootDevice_ = info.st_dev;
    rootInode_ = info.st_ino;
}

QString GameFolder::workFolderName() {
    return QStringLiteral(".korvalen-work");
}

QString GameFolder::workPath(const QString& name) const {
    return exeDir_ + workFolderName() + QLatin1Char('/') + name;
}

// Only the first component that is neither empty nor "." decides. For ".\.Korvalen-Work\x" the "."
// is skipped and the next part matches, so the answer is true; "data/.korvalen-work" stops at
// "data" and gives false. A ".." is not resolved here; place() refuses it.
bool GameFolder::inWorkFolder(const QString& manifestPath) {
    qsizetype start = 0;
    while (start <= manifestPath.size()) {
        qsizetype end = start;
        while (end < manifestPath.size() && manifestPath[end] != u'\\' && manifestPath[end] != u'/') {
            ++end;
        }
        const QStringView part = QStringView(manifestPath).sliced(start, end - start);
        if (!part.isEmpty() && part != u".") {
            return part.compare(workFolderName(), Qt::CaseInsensitive) == 0;
        }
        start = end + 1;
    }
    return false;
}

// The prefix compared ends in "/", so with exeDir "/g/" the path "/g/a" passes and "/gx/a" does
// not.
QByteArray GameFolder::relativeBytes(const QString& path) const {
    if (!path.startsWith(exeDir_)) {
        throw FolderError(shown(path) + ": not below the game folder " + shown(exeDir_));
    }
    return QFile::encodeName(path.mid(exeDir_.size()));
}

// Walks up from folder through ".." until it meets exeDir (inside) or the root of everything
// (outside). The folder is the one already open, so what is judged is what will be written into,
// whatever happens to the names on the way meanwhile.
bool GameFolder::inside(int folder) const {
    // Opening "." yields a second descriptor for the same folder, which the walk may close while
    // the caller keeps its own.
    UniqueFd current(::openat(folder, ".", kFolderFlags));
    for (int level = 0; current && level < kMostLevels; ++level) {
        struct stat here {};
        if (::fstat(current.get(), &here) != 0) {
            return false;
        }
        if (here.st_dev == rootDevice_ && here.st_ino == rootInode_) {
            return true;
        }
        UniqueFd up(::openat(current.get(), "..", kFolderFlags));
        struct stat above {};
        // At the root of everything ".." is the folder itself, so equal identities mean the walk
        // has reached the top without meeting exeDir.
        if (!up || ::fstat(up.get(), &above) != 0 || sameFile(here, above)) {
            return false;
        }
        current = std::move(up);
    }
    return false;
}

// Each attempt first tries to open a real folder. A missing one is created and then opened by the
// next attempt, so creation needs at least two rounds; the third leaves room for one change by
// someone else. path serves only the messages.
UniqueFd GameFolder::enter(int parent, const QByteArray& name, bool create, const QByteArray& path) const {
    const std::string where = path.toStdString();
    for (int attempt = 0; attempt < 3; ++attempt) {
        // A real folder in a folder inside exeDir is inside exeDir: no link is followed here.
        UniqueFd folder(::openat(parent, name.constData(), kFolderFlags | O_NOFOLLOW));
        if (folder) {
            return folder;
        }
        // Kept at once, because the calls below overwrite errno.
        const int error = errno;
        if (isMissing(error) && create) {
            // EEXIST means that another thread or process created the name first; the next attempt
            // opens whatever is there now.
            if (::mkdirat(parent, name.constData(), 0777) != 0 && errno != EEXIST) {
                fail("cannot create the folder " + where, errno);
            }
            continue;
        }
        // Either error can come from a link or from a plain file in the way, so the entry itself
        // is looked at to tell them apart.
        if (error == ENOTDIR || error == ELOOP) {
            struct stat info {};
            if (::fstatat(parent, name.constData(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
                S_ISLNK(info.st_mode)) {
                UniqueFd followed(::openat(parent, name.constData(), kFolderFlags));
                if (!followed) {
                    throw FolderError(where + ": a link on the way leads to nothing usable (" +
                                      reason(errno) + ")");
                }
                // The check runs on the descriptor that is returned, after opening. Checking the
                // link's text or target path beforehand would leave time for it to be changed.
                if (!inside(followed.get())) {
                    throw FolderError(where + ": a link on the way leads outside the game folder");
                }
                return followed;
            }
            throw FolderError(where + ": something on the way is not a folder");
        }
        if (isMissing(error)) {
            throw FolderMissing(where + ": a folder on the way is missing");
        }
        fail("cannot open the folder " + where, error);
    }
    throw FolderError(where + ": the folder keeps changing while it is opened");
}

// With exeDir "/g/", the path "/g/a//./b.txt" becomes the parts "a" and "b.txt"; "a" is entered
// and returned open together with the name "b.txt". The last component is neither opened nor
// checked, so it may be missing, a link or a folder, and each caller has to deal with that.
GameFolder::Place GameFolder::place(const QString& path, bool create) const {
    const QByteArray relative = relativeBytes(path);
    QList<QByteArray> parts;
    for (const QByteArray& part : relative.split('/')) {
        if (part == "..") {
            throw FolderError(shown(path) + ": leads outside the game folder");
        }
        if (!part.isEmpty() && part != ".") {
            parts.append(part);
        }
    }
    if (parts.isEmpty() || relative.endsWith('/')) {
        throw FolderError(shown(path) + ": names no file");
    }
    // A descriptor of its own, so that a file directly in exeDir can return it and have it closed
    // without closing root_.
    UniqueFd current(::openat(root_.get(), ".", kFolderFlags));
    if (!current) {
        fail("cannot open the game folder " + shown(exeDir_), errno);
    }
    QByteArray walked = QFile::encodeName(exeDir_);
    for (qsizetype i = 0; i + 1 < parts.size(); ++i) {
        walked += parts[i];
        // enter() finishes before the assignment closes the parent it was working from.
        current = enter(current.get(), parts[i], create, walked);
        walked += '/';
    }
    return Place{std::move(current), parts.last()};
}

void GameFolder::openForWriting(QFile& file, const QString& path, QIODevice::OpenMode mode) const {
    const Place at = place(path, true);
    // ReadWrite contains the ReadOnly bit, so it selects O_RDWR; the descriptor's access has to
    // match the mode that file is opened with.
    const int access = mode & QIODevice::ReadOnly ? O_RDWR : O_WRONLY;
    UniqueFd fd(::openat(at.folder.get(), at.name.constData(),
                         access | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!fd) {
        fail("cannot create " + shown(path), errno);
    }
    if (!file.open(fd.get(), mode | QIODevice::Unbuffered, QFileDevice::AutoCloseHandle)) {
        throw FolderError("cannot open " + shown(path) + ": " + file.errorString().toStdString());
    }
    // From here file closes the descriptor. Until its open() succeeds fd remains the owner, so a
    // throw above does not leak it.
    fd.release();
}

void GameFolder::openForReading(QFile& file, const QString& path) const {
    const Place at = place(path, false);
    UniqueFd fd(::openat(at.folder.get(), at.name.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
        fail("cannot open " + shown(path), errno);
    }
    if (!file.open(fd.get(), QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        throw FolderError("cannot open " + shown(path) + ": " + file.errorString().toStdString());
    }
    fd.release();
}

// Both folders stay open until the call is done. renameat works only within one file system, so a
// target folder on another mount fails and leaves both names as they were.
void GameFolder::rename(const QString& from, const QString& to, bool createFolders) const {
    const Place source = place(from, false);
    const Place target = place(to, createFolders);
    if (::renameat(source.folder.get(), source.name.constData(), target.folder.get(),
                   target.name.constData()) != 0) {
        fail("cannot put " + shown(from) + " in the place of " + shown(to), errno);
    }
}

void GameFolder::writeWhole(const QString& path, const QByteArray& bytes, std::optional<mode_t> mode,
                            bool createFolders) const {
    // The atomic counter gives threads sharing this object different names: "whole-1", "whole-2"
    // and so on.
    const QString temporary = workPath(QStringLiteral("whole-%1").arg(++wholeCounter_));
    try {
        {
            // The work folder is created when needed, even if createFolders is false; that flag
            // concerns only the folders of the final path.
            const Place at = place(temporary, true);
            UniqueFd fd(::openat(at.folder.get(), at.name.constData(),
                                 O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
            if (!fd) {
                fail("cannot create " + shown(temporary), errno);
            }
            // The mode given to openat is cut by the umask (0666 under 022 becomes 0644); fchmod
            // is not. It comes before the rename, so the file never appears at path with other
            // permissions.
            if (mode && ::fchmod(fd.get(), *mode) != 0) {
                fail("cannot set the mode of " + shown(temporary), errno);
            }
            writeAll(fd.get(), bytes, shown(temporary));
            // Some file systems report a failed write only at close, so the result is checked
            // before the rename. Releasing first keeps the destructor from closing the same number
            // again.
            if (::close(fd.release()) != 0) {
                fail("cannot write " + shown(temporary), errno);
            }
        }
        rename(temporary, path, createFolders);
    } catch (...) {
        try {
            remove(temporary);
        } catch (const FolderError&) {
            // The work folder goes at the end of the run in any case.
        }
        throw;
    }
}

void GameFolder::remove(const QString& path) const {
    Place at;
    try {
        at = place(path, false);
    } catch (const FolderMissing&) {
        return;
    }
    // Without AT_REMOVEDIR a folder is not removed but reported as a failure. A link goes itself,
    // not its target.
    if (::unlinkat(at.folder.get(), at.name.constData(), 0) != 0 && !isMissing(errno)) {
        fail("cannot remove " + shown(path), errno);
    }
}

namespace {

// Depth first, each folder entered without following a link, so that a link put in the tree's
// place meanwhile is removed as a link and what it points at is never touched.
void removeTreeAt(int parent, const QByteArray& name, const std::string& where) {
    if (::unlinkat(parent, name.constData(), 0) == 0 || isMissing(errno)) {
        return;
    }
    // These are the errors by which unlinking a folder is refused; any other is a real failure.
    // Trying the unlink first handles files and links without asking for their type.
    if (errno != EISDIR && errno != EPERM) {
        fail("cannot remove " + where, errno);
    }
    UniqueFd folder(::openat(parent, name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder) {
        if (isMissing(errno)) {
            return;
        }
        fail("cannot open " + where, errno);
    }
    std::vector<QByteArray> names;
    {
        // closedir closes the descriptor it was given, so the listing gets a duplicate and folder
        // stays open for the removals below.
        DIR* listing = ::fdopendir(::dup(folder.get()));
        if (listing == nullptr) {
            fail("cannot list " + where, errno);
        }
        while (const dirent* entry = ::readdir(listing)) {
            const QByteArray entryName(entry->d_name);
            if (entryName != "." && entryName != "..") {
                names.push_back(entryName);
            }
        }
        ::closedir(listing);
    }
    // The names were collected first because removing entries during readdir may make it skip
    // some; the listing is also closed before descending.
    for (const QByteArray& entryName : names) {
        removeTreeAt(folder.get(), entryName, where + '/' + entryName.toStdString());
    }
    if (::unlinkat(parent, name.constData(), AT_REMOVEDIR) != 0 && !isMissing(errno)) {
        fail("cannot remove " + where, errno);
    }
}

}  // namespace

void GameFolder::removeTree(const QString& path) const {
    // Also covers a missing folder on the way, for which place() below would throw.
    if (!statOf(path)) {
        return;
    }
    const Place at = place(path, false);
    removeTreeAt(at.folder.get(), at.name, shown(path));
}

void GameFolder::makeFolder(const QString& path) const {
    const Place at = place(path, true);
    // Only the creation matters; the returned descriptor is closed at once. An existing link to a
    // folder inside exeDir is accepted too.
    enter(at.folder.get(), at.name, true, QFile::encodeName(path));
}

std::optional<struct stat> GameFolder::statOf(const QString& path) const {
    Place at;
    try {
        at = place(path, false);
    } catch (const FolderMissing&) {
        return std::nullopt;
    }
    struct stat info {};
    if (::fstatat(at.folder.get(), at.name.constData(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
        if (isMissing(errno)) {
            return std::nullopt;
        }
        fail("cannot look at " + shown(path), errno);
    }
    return info;
}

}  // namespace korvalen
