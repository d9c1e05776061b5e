// Driver of bench/extract.sh: the extractor alone, as the transfer drives it once every download
// is over, on the archives of one folder:
//
//   extractor_bench ARCHIVES GAME THREADS      prints seconds, files, peak RSS and hand-overs
//
// Every ARCHIVES/<path>.bz2 is linked into GAME's work folder (not timed), queued with GAME/<path>
// as its target, and the extractor is timed from start() to its end, with finish() right after
// the last push, the display served by this thread as the GUI thread would. THREADS as
// setDecodeThreads (0: every core the process may run on).
#include <QCoreApplication>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>

#include "RunLoop.h"
#include "update/ExtractorThread.h"
#include "update/GameFolder.h"

using namespace korvalen;

namespace {

class CountingLabel : public LabelView {
public:
    QString caption() const override { return caption_; }
    void setCaption(const QString& caption) override {
        caption_ = caption;
        ++changes;
    }
    int tag() const override { return tag_; }
    void setTag(int tag) override { tag_ = tag; }
    int changes = 0;

private:
    QString caption_;
    int tag_ = 0;
};

class CountingBar : public BarView {
public:
    qint64 max() const override { return max_; }
    void setMax(qint64 max) override { max_ = max; }
    qint64 position() const override { return position_; }
    void setPosition(qint64 position) override {
        position_ = position;
        ++changes;
    }
    int changes = 0;

private:
    qint64 max_ = 0;
    qint64 position_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() != 4) {
        std::fprintf(stderr, "usage: extractor_bench ARCHIVES GAME THREADS\n");
        return 2;
    }
    const QString archives = args[1] + QLatin1Char('/');
    const QString exeDir = args[2] + QLatin1Char('/');
    const GameFolder folder(exeDir);
    folder.makeFolder(exeDir + GameFolder::workFolderName());
    QList<Data> entries;
    QDirIterator it(archives, {QStringLiteral("*.bz2")}, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString from = it.next();
        const QString path = from.mid(archives.size()).chopped(4);
        const QString number = QString::number(entries.size());
        Data data{false,         QString(), folder.workPath(number + QStringLiteral(".bz2")),
                  exeDir + path, QString(), folder.workPath(number + QStringLiteral(".part"))};
        data.archiveSize = QFileInfo(from).size();
        if (::link(QFile::encodeName(from).constData(), QFile::encodeName(data.archivePath).constData()) !=
            0) {
            std::perror("extractor_bench: link");
            return 1;
        }
        folder.place(data.targetPath, true);
        entries.append(data);
    }
    const TextList texts(TextList::english());
    CountingLabel label;
    CountingBar bar;
    TExtractorThread extractor(&label, &bar, &texts);
    extractor.setGameFolder(&folder);
    extractor.setDecodeThreads(args[3].toInt());
    QElapsedTimer clock;
    clock.start();
    extractor.start();
    for (const Data& data : entries) {
        extractor.push(data);
    }
    extractor.finish();
    if (!test::runUntilFinished(extractor, std::chrono::minutes(30)) || !extractor.success()) {
        std::fprintf(stderr, "extractor_bench: the extraction failed\n");
        return 1;
    }
    const double seconds = static_cast<double>(clock.nsecsElapsed()) * 1e-9;
    folder.removeTree(exeDir + GameFolder::workFolderName());
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    std::printf("seconds %.3f files %lld peak_rss_mb %.1f captions %d positions %d\n", seconds,
                static_cast<long long>(entries.size()), static_cast<double>(usage.ru_maxrss) / 1024.0,
                label.changes, bar.changes);
    return 0;
}
