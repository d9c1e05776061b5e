// The local file check of the update run: drops every entry whose file needs no transfer.
#include <QFileInfo>

#include "DownloaderThread.h"

namespace korvalen {

void TDownloaderThread::checkLocalFiles(WorkList& files, bool updateNeeded) {
    if (WorkerThread::stopRequested()) {
        return;
    }
    status(1);
    setBarMax(files.size() | totalBarFlag);

    totalBytes_ = 0;
    qint64 entriesSeen = 0;
    qsizetype i = 0;
    while (i < files.size()) {
        const File& entry = files.at(i);
        totalBytes_ += entry.size;
        setBarPosition(entriesSeen | totalBarFlag);
        status(2, fileNamePart(entry.path));

        bool drop = false;
        const QString local = localPath(exeDir_, entry.path);
        if (QFileInfo(local).isFile()) {
            if (entry.once || (!updateNeeded && !entry.critical)) {
                drop = true;
            } else {
                QString md5;
                drop = fileMd5Hex(local, md5) && md5 == entry.hash;
            }
        }
        if (drop) {
            totalBytes_ -= entry.size;
            files.removeAt(i);
        } else {
            ++i;
        }
        ++entriesSeen;
    }

    setBarPosition(0 | totalBarFlag);
    statusText_.clear();
    statusTag_ = 0;
    synchronize([this] { showStatus(); });
}

}  // namespace korvalen
