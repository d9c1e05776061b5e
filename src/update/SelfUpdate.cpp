// Replacing the launcher itself when the manifest names another build of it: fetch and unpack the
// build, check it, put it beside the launcher as path + ".new", and leave the swap to update.sh
// while the launcher quits.
#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>

#include "Decompress.h"
#include "DownloaderThread.h"
#include "SwapScript.h"
#include "update/DataFile.h"
#include "update/ManifestTrust.h"
#include "update/UpdateLog.h"

namespace korvalen {

namespace {

// The swap script moves the new build into place by this name in the launcher's folder, so it
// must be the name of a file there and nothing else: no folder of either separator, no way out,
// no control character. Nor the script's own name, which the script removes before it starts the
// new build. The script quotes every name, but a name from the server that carries the shell's own
// quoting and substitution characters is hostile, not a build, and is refused outright.
bool isBareFileName(const QString& path, const QString& scriptName) {
    static const QString hostile = QStringLiteral("'\"`$;");
    const bool clean = std::none_of(path.cbegin(), path.cend(), [](QChar ch) {
        return ch.category() == QChar::Other_Control || hostile.contains(ch);
    });
    return clean && !path.isEmpty() && path != u"." && path != u".." && !path.contains(u'/') &&
           !path.contains(u'\\') && !leavesFolder(path) && path != scriptName;
}

bool sameFile(const struct stat& a, const std::optional<struct stat>& b) {
    return b && a.st_dev == b->st_dev && a.st_ino == b->st_ino;
}

// The swap moves the new build onto exeDir + path, and only a regular file may be replaced there:
// a folder would take the build in and a link would carry it elsewhere, and either way the old
// launcher is then deleted with no build left in its place. Nor may the build take the place of a
// file the folder needs: data.dat, the game executable, a file the manifest lists, or one of the
// run's own names. Empty when the swap may go ahead, else why not.
std::string swapRefusal(const GameFolder& folder, const QString& gameExe, const QString& path,
                        const ManifestDocument& manifest) {
    const QString exeDir = folder.exeDir();
    const QString target = exeDir + path;
    const QString dataFile = dataFilePath(exeDir, gameExe);
    const QString game = localPath(exeDir, gameExe);
    if (target == dataFile) {
        return "it is data.dat";
    }
    if (!gameExe.isEmpty() && target == game) {
        return "it is the game executable";
    }
    if (path == u"backup" || GameFolder::inWorkFolder(path)) {
        return "it is a folder of the run's own";
    }
    for (qsizetype position = 2; position < manifest.childCount(); ++position) {
        const ManifestDocument::Child& child = manifest.child(position);
        for (const ManifestAttribute& attribute : child.attributes) {
            if (child.isElement && attribute.name == u"path") {
                if (localPath(exeDir, attribute.value) == target) {
                    return "the manifest lists it as a file of the game";
                }
                break;
            }
        }
    }
    if (const std::optional<struct stat> there = folder.statOf(target)) {
        if (!S_ISREG(there->st_mode)) {
            return S_ISLNK(there->st_mode)   ? "a link is there"
                   : S_ISDIR(there->st_mode) ? "a folder is there"
                                             : "something other than a file is there";
        }
        // Another name for the same file (a hard link, or a folder that ignores case).
        if (sameFile(*there, folder.statOf(dataFile)) ||
            (!gameExe.isEmpty() && sameFile(*there, folder.statOf(game)))) {
            return "it is data.dat or the game executable under another name";
        }
    }
    if (const std::optional<struct stat> beside = folder.statOf(newBuildPath(exeDir, path));
        beside && S_ISDIR(beside->st_mode)) {
        return "a folder has the new build's name";
    }
    return {};
}

// The permission bits of the running launcher file, which the new build takes over.
mode_t launcherMode(const QString& launcherFile) {
    struct stat info {};
    if (::stat(QFile::encodeName(launcherFile).constData(), &info) != 0) {
        return 0755;
    }
    return info.st_mode & 0777;
}

}  // namespace

bool TDownloaderThread::selfUpdate(const File& self, const ManifestDocument& manifest) {
    if (!isBareFileName(self.path, swapScriptName())) {
        qCWarning(lcUpdate, "refusing the launcher build \"%s\": not a file name in the launcher's folder",
                  qPrintable(self.path));
        return false;
    }
    if (const std::string why = swapRefusal(*folder_, settings_.gameExe, self.path, manifest); !why.empty()) {
        qCWarning(lcUpdate, "refusing the launcher build \"%s\": %s", qPrintable(self.path), why.c_str());
        return false;
    }
    if (!archiveDigestNamed(self, !environment_.manifestKey.isEmpty(), "the launcher build")) {
        return false;
    }
    totalBytes_ = self.size;
    status(4, self.path);

    // Like every archive, the build streams through the work folder: nothing of it is held in memory.
    const QString archivePath = folder_->workPath(QStringLiteral("self.bz2"));
    const QString partPath = folder_->workPath(QStringLiteral("self.part"));
    BoundedFile archive(archivePath);
    folder_->openForWriting(archive, archivePath, QIODevice::ReadWrite);
    archive.setDiskMargin(environment_.diskMargin);
    if (!self.archiveSha256.isEmpty()) {
        archive.digestSha256();
    }
    if (!fetchToStream(*this, selfAddress(settings_.baseUrl, self.path), archive, self.path,
                       std::max<qint64>(self.size, 0))) {
        return false;
    }
    if (!archiveMatches(self, archive.sha256Hex(), "the launcher build")) {
        return false;
    }
    statusText_.clear();
    synchronize([this] {
        showStatus();
        showSize();
    });

    BoundedFile build(partPath);
    folder_->openForWriting(build, partPath);
    build.setSizeLimit(environment_.buildLimit);
    build.setDiskMargin(environment_.diskMargin);
    build.digest(!self.sha256.isEmpty());
    if (!decompressStream(archive, build)) {
        return false;
    }
    // Downloaded code runs only when it is exactly the build the manifest names.
    if (build.written() == 0) {
        qCWarning(lcUpdate, "refusing the launcher build %s: it is empty", qPrintable(self.path));
        return false;
    }
    if (const QString hash = build.hex(); hash != self.hash) {
        qCWarning(lcUpdate, "refusing the launcher build %s: its MD5 is %s, the manifest names %s",
                  qPrintable(self.path), qPrintable(hash), qPrintable(self.hash));
        return false;
    }
    if (const QString sha256 = build.sha256Hex(); sha256 != self.sha256) {
        qCWarning(lcUpdate, "refusing the launcher build %s: its SHA-256 is %s, the manifest names %s",
                  qPrintable(self.path), qPrintable(sha256), qPrintable(self.sha256));
        return false;
    }
    if (::fchmod(build.handle(), launcherMode(environment_.launcherFile)) != 0) {
        throw std::runtime_error("cannot set the mode of " + partPath.toStdString() + ": " +
                                 std::strerror(errno));
    }
    build.close();
    if (build.error() != QFileDevice::NoError) {
        throw std::runtime_error("cannot write " + partPath.toStdString() + ": " +
                                 build.errorString().toStdString());
    }
    // Whole or not at all: a crash never leaves a half-written ".new" to be swapped in.
    const QString newBuild = newBuildPath(environment_.exeDir, self.path);
    folder_->rename(partPath, newBuild, false);

    SwapScript script;
    script.launcherPid =
        environment_.launcherPid != 0 ? environment_.launcherPid : QCoreApplication::applicationPid();
    script.exeName = QFileInfo(environment_.launcherFile).fileName();
    script.path = self.path;
    script.swap = QFileInfo::exists(newBuild);
    // As with a script that could not be started, the launcher quits all the same; the ".new"
    // stays, and the next start fetches the build again.
    if (writeSwapScript(*folder_, script)) {
        startSwapScript(environment_.exeDir);
    }

    outcomeTag_ = statusTag_;
    if (environment_.requestQuit) {
        environment_.requestQuit();
    } else if (QCoreApplication* app = QCoreApplication::instance()) {
        QMetaObject::invokeMethod(
            app, [] { QCoreApplication::quit(); }, Qt::QueuedConnection);
    }
    return true;
}

}  // namespace korvalen
