/*
 * Builds a publication beside the one being served and swaps it in by renames, under a file lock
 * held from construction to destruction. The calls go begin(), commit(), switchCurrent(), prune(),
 * with removeLeftovers() before begin(). The constructor records in current_ which generation was
 * served at the start, and that value stays fixed; building_ names the new one. The flags
 * committed_ and switched_ tell the destructor how far the work came, and so what it has to take
 * away.
 */
#include "OutFolder.h"

#include "ArchiveFile.h"
#include "Publisher.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace korvalen {

namespace fs = std::filesystem;

namespace {

// Paths are made by plain concatenation, which is why out_ has to end in "/"; the two names
// starting with a dot are suffixes, as in "current.tmp".
const QString kLock = QStringLiteral("publish.lock");
const QString kCurrent = QStringLiteral("current");
const QString kTemporary = QStringLiteral(".tmp");
const QString kState = QStringLiteral(".state");
const QString kPrefix = QStringLiteral("gen-");

QString systemError() {
    return QString::fromLocal8Bit(std::strerror(errno));
}

QByteArray encoded(const QString& path) {
    return QFile::encodeName(path);
}

// Deletions in the listings below depend on this test, so other entries in the folder are left
// alone. The fixed width makes text order equal numeric order.
bool isGenerationName(const QString& name) {
    if (name.size() != kPrefix.size() + 16 || !name.startsWith(kPrefix)) {
        return false;
    }
    for (qsizetype i = kPrefix.size(); i < name.size(); ++i) {
        const QChar c = name[i];
        if (!((c >= u'0' && c <= u'9') || (c >= u'A' && c <= u'F'))) {
            return false;
        }
    }
    return true;
}

// Errors are dropped and a missing path is not one, so this can run in the destructor and on paths
// that may not exist.
void removeTree(const QString& path) {
    std::error_code ec;
    fs::remove_all(fs::path(encoded(path).toStdString()), ec);
}

void syncFolder(const QString& folder) {
    const int fd = ::open(encoded(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0 || ::fsync(fd) != 0) {
        // Read before close(), which may overwrite errno.
        const QString why = systemError();
        if (fd >= 0) {
            ::close(fd);
        }
        throw PublishError(folder + QStringLiteral(": cannot sync to disk: ") + why);
    }
    ::close(fd);
}

}  // namespace

OutFolder::OutFolder(const QString& out) : out_(out) {
    if (!QDir().mkpath(out_)) {
        throw PublishError(out_ + QStringLiteral(": cannot create the folder"));
    }
    const QString lockPath = out_ + kLock;
    // Close-on-exec keeps the lock from living on in a program started from here.
    lock_.fd = ::open(encoded(lockPath).constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (lock_.fd < 0) {
        throw PublishError(lockPath + QStringLiteral(": cannot open the lock: ") + systemError());
    }
    // Held until the descriptor closes, also when the process is killed.
    while (::flock(lock_.fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) {
            continue;
        }
        const bool held = errno == EWOULDBLOCK;
        const QString why = systemError();
        throw PublishError(held ? QStringLiteral("another publisher is writing ") + out_ +
                                      QStringLiteral("; nothing was published")
                                : lockPath + QStringLiteral(": cannot lock: ") + why);
    }

    const QString link = out_ + kCurrent;
    struct stat st {};
    if (::lstat(encoded(link).constData(), &st) == 0) {
        if (!S_ISLNK(st.st_mode)) {
            throw PublishError(link +
                               QStringLiteral(": not the link this publisher switches between generations; "
                                              "move it out of the way"));
        }
        // However the link was written (relative as ours, or absolute by hand), what counts is
        // the generation it leads to; one that leads anywhere else is as good as none.
        const QString name = QFileInfo(QFile::symLinkTarget(link)).fileName();
        // The name alone is not enough: a folder elsewhere could bear the same one, so both paths
        // must lead to the same directory. A dangling link sets ec1 and leaves current_ empty.
        std::error_code ec1;
        std::error_code ec2;
        if (isGenerationName(name) &&
            fs::equivalent(fs::path(encoded(link).toStdString()),
                           fs::path(encoded(out_ + name).toStdString()), ec1) &&
            !ec1 && fs::is_directory(fs::path(encoded(out_ + name).toStdString()), ec2)) {
            current_ = name;
        }
    }
}

OutFolder::~OutFolder() {
    // A publication that failed takes its generation along rather than leave it on the disk,
    // which may be the reason it failed.
    if (!building_.isEmpty() && !switched_) {
        ::unlink(encoded(beginState()).constData());
        removeTree(out_ + building_ + kTemporary);
        // Before commit() the tree exists only under its temporary name; afterwards it stands
        // under the final one.
        if (committed_) {
            removeTree(out_ + building_);
        }
    }
}

// Closing drops the lock. As a member this is destroyed after the body of ~OutFolder(), so the
// cleanup there still runs under the lock, and it is also released when the constructor throws.
OutFolder::Descriptor::~Descriptor() {
    if (fd >= 0) {
        ::close(fd);
    }
}

// Still the old generation after switchCurrent(), since current_ is not updated.
QString OutFolder::currentFolder() const {
    return current_.isEmpty() ? QString() : out_ + current_ + u'/';
}

QString OutFolder::currentState() const {
    return current_.isEmpty() ? QString() : out_ + current_ + kState;
}

QString OutFolder::generationName(quint64 timestamp) {
    // 255 gives "gen-00000000000000FF"; only the digits are upper-cased, as isGenerationName()
    // expects.
    return kPrefix + QStringLiteral("%1").arg(timestamp, 16, 16, QLatin1Char('0')).toUpper();
}

// Must run before begin(), whose temporary folder would match here too. With generations 1, 2, 3
// and 4 and current at 3, before becomes 2, and 1 and 4 go. Without a current one no name sorts
// below it, so all generations go.
void OutFolder::removeLeftovers() {
    ::unlink(encoded(out_ + kCurrent + kTemporary).constData());
    QString before;  // the generation before current, kept for the readers of the one before
    const QStringList names = QDir(out_).entryList(
        QDir::Dirs | QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot | QDir::System, QDir::Name);
    for (const QString& name : names) {
        if (isGenerationName(name) && name < current_ && name > before) {
            before = name;
        }
    }
    for (const QString& name : names) {
        if (name.endsWith(kTemporary) && isGenerationName(name.chopped(kTemporary.size()))) {
            removeTree(out_ + name);
        }
    }
    removeGenerationsBut(current_, before);
}

QString OutFolder::begin(quint64 timestamp) {
    building_ = generationName(timestamp);
    if (building_ == current_) {
        throw PublishError(out_ + building_ + QStringLiteral(" is the generation published now"));
    }
    const QString folder = out_ + building_ + kTemporary;
    // A leftover of the same name would make mkdir() fail.
    removeTree(folder);
    if (!QDir().mkdir(folder)) {
        throw PublishError(folder + QStringLiteral(": cannot create the folder"));
    }
    return folder + u'/';
}

// Uses the final name from the start and lies outside the temporary folder, so the rename in
// commit() does not touch it.
QString OutFolder::beginState() const {
    return out_ + building_ + kState;
}

void OutFolder::commit() {
    QString syncError;
    // Syncing comes before the rename; otherwise a crash could leave the final name on a folder
    // whose contents never reached the disk.
    if (!syncFileSystem(out_, syncError)) {
        throw PublishError(out_ + QStringLiteral(": cannot sync the publication to disk: ") + syncError);
    }
    const QString final = out_ + building_;
    // rename() cannot replace a folder that is not empty.
    removeTree(final);  // a generation of this name that never became current
    if (::rename(encoded(final + kTemporary).constData(), encoded(final).constData()) != 0) {
        throw PublishError(final + QStringLiteral(": cannot rename the new generation into place: ") +
                           systemError());
    }
    committed_ = true;
}

void OutFolder::switchCurrent() {
    const QString link = out_ + kCurrent;
    // symlink() cannot overwrite, so the new link is made under another name and rename() puts it
    // over the old one in one step.
    const QString temporary = link + kTemporary;
    ::unlink(encoded(temporary).constData());
    // Relative, so that the folder works wherever it is copied to.
    if (::symlink(encoded(building_).constData(), encoded(temporary).constData()) != 0 ||
        ::rename(encoded(temporary).constData(), encoded(link).constData()) != 0) {
        const QString why = systemError();
        ::unlink(encoded(temporary).constData());
        throw PublishError(link + QStringLiteral(": cannot switch to the new generation: ") + why);
    }
    // Set before the sync, which may throw: the destructor must not remove the folder that the
    // link now leads to.
    switched_ = true;
    syncFolder(out_);
}

void OutFolder::prune() {
    // current_ is the generation served before the switch, so with 1 and 2 present and 3 new, only
    // 1 goes.
    removeGenerationsBut(building_, current_);
}

void OutFolder::removeGenerationsBut(const QString& keep, const QString& alsoKeep) {
    const QStringList names = QDir(out_).entryList(
        QDir::Dirs | QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot | QDir::System, QDir::Name);
    for (const QString& name : names) {
        // A state file counts as its generation, so one without a folder is removed too. When both
        // are listed, the second pass finds nothing and does no harm.
        const QString generation = name.endsWith(kState) ? name.chopped(kState.size()) : name;
        if (isGenerationName(generation) && generation != keep && generation != alsoKeep) {
            ::unlink(encoded(out_ + generation + kState).constData());
            removeTree(out_ + generation);
        }
    }
}

}  // namespace korvalen
