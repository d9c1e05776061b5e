#include "Publisher.h"

#include "ArchiveFile.h"
#include "Archiver.h"
#include "Glob.h"
#include "SourceScan.h"
#include "WorkPool.h"
#include "update/Manifest.h"

#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QSaveFile>
#include <QSet>
#include <QThread>
#include <QXmlStreamWriter>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <vector>

namespace korvalen {

namespace fs = std::filesystem;

namespace {

const QString kManifestName = QStringLiteral("files.xml");

QString hexTimestamp(quint64 value) {
    return QString::number(value, 16).toUpper();
}

QString manifestPath(const QString& relative) {
    QString path = relative;
    return path.replace(u'/', u'\\');
}

std::string joined(const QStringList& lines) {
    return lines.join(u'\n').toStdString();
}

struct Recorded {
    QString hash;
    qint64 size = 0;
};

// One file to publish: an entry, or the self element, or both when they are the same file.
struct Job {
    QString source;
    QString relative;  // with "/"; the archive is OUT/relative.bz2
    QString archive;
    qint64 size = 0;
    std::optional<Recorded> previous;
    bool entry = true;
    bool self = false;
    bool critical = false;
    bool once = false;
    // Filled by the worker.
    QString md5;
    qint64 archiveSize = 0;
    qint64 bytesIn = 0;
    bool kept = false;
};

bool matchesAny(const QList<Glob>& globs, const QString& relative) {
    return std::any_of(globs.begin(), globs.end(), [&](const Glob& g) { return g.matches(relative); });
}

QList<Glob> compileGlobs(const QStringList& patterns, const char* option, QStringList& problems) {
    QList<Glob> globs;
    for (const QString& p : patterns) {
        try {
            globs.push_back(Glob(p));
        } catch (const GlobError& e) {
            problems << QStringLiteral("--%1: %2")
                            .arg(QString::fromLatin1(option), QString::fromStdString(e.what()));
        }
    }
    return globs;
}

// The archive is still what the manifest recorded, as far as its size tells.
bool archiveIntact(const QString& archive, const Recorded& recorded) {
    const QFileInfo info(archive);
    return info.isFile() && !info.isSymLink() && info.size() == recorded.size;
}

// What the options ask for, checked and resolved. Writes nothing.
struct Request {
    fs::path source;  // canonical
    QString out;      // absolute, with a trailing "/"
    QList<Glob> critical;
    QList<Glob> once;
};

// What the manifest already in OUT records; empty when there is none.
struct Previous {
    std::optional<quint64> timestamp;
    QHash<QString, Recorded> entries;  // by manifest path
    std::optional<File> self;
    WorkList list;
};

// Throws PublishError naming every fault of the options at once.
Request checkRequest(const PublishOptions& options) {
    QStringList problems;
    if (options.source.isEmpty()) {
        problems << QStringLiteral("--source is missing");
    }
    if (options.out.isEmpty()) {
        problems << QStringLiteral("--out is missing");
    }
    if (options.jobs < 0) {
        problems << QStringLiteral("--jobs must be at least 1");
    }
    Request request;
    request.critical = compileGlobs(options.critical, "critical", problems);
    request.once = compileGlobs(options.once, "once", problems);
    if (!problems.isEmpty()) {
        throw PublishError(problems);
    }

    std::error_code ec;
    request.source = fs::canonical(fs::path(options.source.toStdString()), ec);
    if (ec || !fs::is_directory(request.source)) {
        throw PublishError(options.source + QStringLiteral(": not a folder"));
    }
    const fs::path outRoot = fs::weakly_canonical(fs::path(options.out.toStdString()), ec);
    if (ec) {
        throw PublishError(options.out + QStringLiteral(": ") + QString::fromLocal8Bit(ec.message()));
    }
    if (isInside(outRoot, request.source) || isInside(request.source, outRoot)) {
        throw PublishError(QStringLiteral("--out and --source must not lie inside one another"));
    }
    request.out = QString::fromLocal8Bit(outRoot.native()) + u'/';
    return request;
}

// The self element joins the jobs: as a job of its own, or as the entry of the same name when the
// launcher ships inside the source. Faults go to problems.
void addSelf(const QString& self, const QString& out, QList<Job>& jobs,
             const QHash<QString, qsizetype>& byRelative, QStringList& problems) {
    // The file's name is its path, and its archive lies at the top of OUT.
    const QFileInfo info(self);
    const QString name = info.fileName();
    if (QFile probe(self); !info.isFile()) {
        problems << self + QStringLiteral(": --self must name a file");
    } else if (!probe.open(QIODevice::ReadOnly)) {
        problems << self + QStringLiteral(": cannot read the file: ") + probe.errorString();
    } else if (const QString why = SourceScan::nameProblem(name.toStdString()); !why.isEmpty()) {
        problems << self + QStringLiteral(": the name ") + why;
    } else if (const auto same = byRelative.find(name); same != byRelative.end()) {
        // One archive name serves both, so they must be one content.
        Job& entry = jobs[*same];
        std::atomic<qint64> ignored{0};
        const std::atomic<bool> never{false};
        try {
            Archiver archiver(ignored, never);
            if (archiver.hash(self).md5 != archiver.hash(entry.source).md5) {
                problems << self + QStringLiteral(": differs from the source file ") + name +
                                QStringLiteral(", and both would be published as ") + name +
                                QStringLiteral(".bz2");
            }
        } catch (const std::exception& e) {
            problems << QString::fromStdString(e.what());
        }
        entry.self = true;
    } else {
        Job job;
        job.source = info.absoluteFilePath();
        job.relative = name;
        job.archive = out + name + QStringLiteral(".bz2");
        job.size = info.size();
        job.entry = false;
        job.self = true;
        jobs.push_back(job);
    }
}

// An archive must not need the place of a folder that other archives go into, nor of files.xml.
void checkPlaces(const QList<Job>& jobs, QStringList& problems) {
    QSet<QString> folders;
    for (const Job& job : jobs) {
        for (qsizetype slash = job.relative.indexOf(u'/'); slash >= 0;
             slash = job.relative.indexOf(u'/', slash + 1)) {
            folders.insert(job.relative.left(slash));
        }
    }
    if (folders.contains(kManifestName)) {
        problems << QStringLiteral(
            "a folder named files.xml at the top of the source would take the place of the "
            "manifest");
    }
    for (const Job& job : jobs) {
        if (folders.contains(job.relative + QStringLiteral(".bz2"))) {
            problems << job.source + QStringLiteral(": its archive ") + job.relative +
                            QStringLiteral(".bz2 would take the place of the folder of that name");
        }
    }
}

// One job per file to publish, in the order of the source scan with the self element last.
// Throws PublishError naming every file that a launcher could not use; writes nothing.
QList<Job> listJobs(const PublishOptions& options, const Request& request) {
    SourceScan scan(request.source);
    const QList<SourceScan::Entry> files = scan.run();
    QStringList problems = scan.problems();

    QList<Job> jobs;
    QHash<QString, qsizetype> byRelative;
    for (const SourceScan::Entry& f : files) {
        Job job;
        job.source = f.absolute;
        job.relative = f.relative;
        job.archive = request.out + f.relative + QStringLiteral(".bz2");
        job.size = f.size;
        job.critical = matchesAny(request.critical, f.relative);
        job.once = matchesAny(request.once, f.relative);
        byRelative.insert(f.relative, jobs.size());
        jobs.push_back(job);
    }
    if (!options.self.isEmpty()) {
        addSelf(options.self, request.out, jobs, byRelative, problems);
    }
    if (std::none_of(jobs.begin(), jobs.end(), [](const Job& j) { return j.entry || j.self; })) {
        problems << options.source +
                        QStringLiteral(": holds no file; launchers cannot use a files.xml without entries");
    }
    checkPlaces(jobs, problems);
    if (!problems.isEmpty()) {
        throw PublishError(problems);
    }
    return jobs;
}

// Throws PublishError when a manifest is there but cannot be read.
Previous readPrevious(const QString& out) {
    Previous previous;
    QFile manifest(out + kManifestName);
    if (!manifest.exists()) {
        return previous;
    }
    if (!manifest.open(QIODevice::ReadOnly)) {
        throw PublishError(manifest.fileName() + QStringLiteral(": cannot read: ") + manifest.errorString());
    }
    try {
        const ManifestDocument document = ManifestDocument::parse(manifest.readAll());
        previous.timestamp = document.timestamp();
        previous.self = document.selfEntry();
        previous.list = document.entries(previous.self ? 2 : 1);
    } catch (const ManifestError& e) {
        throw PublishError(manifest.fileName() + QStringLiteral(": cannot be read (") +
                           QString::fromStdString(e.what()) +
                           QStringLiteral("); remove it to publish afresh"));
    }
    for (const File& f : previous.list) {
        previous.entries.insert(f.path, {f.hash, f.size});
    }
    return previous;
}

// Hands each job what the previous manifest recorded for its archive, and makes the folders the
// archives go into. Throws PublishError.
void planArchives(QList<Job>& jobs, const Previous& previous) {
    for (Job& job : jobs) {
        if (job.entry) {
            if (const auto p = previous.entries.find(manifestPath(job.relative));
                p != previous.entries.end()) {
                job.previous = *p;
            }
        } else if (previous.self && previous.self->path == job.relative) {
            job.previous = Recorded{previous.self->hash, previous.self->size};
        }
        const QString folder = QFileInfo(job.archive).path();
        if (!QDir().mkpath(folder)) {
            throw PublishError(folder + QStringLiteral(": cannot create the folder"));
        }
    }
}

// Makes or keeps every job's archive and fills in what the manifest needs of it. Throws
// PublishError with the first failure; the archives already in place are then complete ones.
void makeArchives(QList<Job>& jobs, int threadsWanted,
                  const std::function<void(const PublishProgress&)>& progress) {
    // Largest first, so that the longest compressions start at once and the small ones fill the
    // cores around them. A large file is compressed in chunks on all the pool's threads; its chunks
    // go before any file that has not started.
    std::vector<Job*> order;
    for (Job& job : jobs) {
        order.push_back(&job);
    }
    std::stable_sort(order.begin(), order.end(),
                     [](const Job* a, const Job* b) { return a->size > b->size; });

    PublishProgress shown;
    shown.filesTotal = static_cast<qint64>(order.size());
    std::atomic<qint64> bytesTotal{0};
    qint64 pieces = 0;  // what can run at once: the small files and every chunk of the large ones
    for (const Job* job : order) {
        bytesTotal += job->size;
        pieces += job->size >= Archiver::kChunkedFrom
                      ? (job->size + static_cast<qint64>(Bzip2Splicer::kChunkBytes) - 1) /
                            static_cast<qint64>(Bzip2Splicer::kChunkBytes)
                      : 1;
    }
    std::atomic<qint64> bytesDone{0};
    std::atomic<qint64> filesDone{0};
    std::atomic<bool> stop{false};
    std::mutex lock;
    QStringList failures;  // guarded by lock

    const int cores = threadsWanted > 0 ? threadsWanted : std::max(1, QThread::idealThreadCount());
    const int threads = static_cast<int>(std::clamp<qint64>(pieces, 1, cores));
    // Eight chunks in flight per thread (at most about 6 MB of memory each): archives are written in
    // the file's order, so chunks done behind one that takes long (a slow block, a thread the system
    // set aside) hold their places meanwhile; with fewer, threads ran out of chunks to compress.
    WorkPool pool(threads, 8 * threads);
    for (Job* queued : order) {
        pool.addFile([&, queued] {
            Job& job = *queued;
            if (stop) {
                return;
            }
            try {
                Archiver archiver(bytesDone, stop);
                if (job.previous && archiveIntact(job.archive, *job.previous)) {
                    const Archiver::Result hashed = archiver.hash(job.source);
                    if (hashed.md5 == job.previous->hash) {
                        job.md5 = hashed.md5;
                        job.archiveSize = job.previous->size;
                        job.bytesIn = hashed.bytesIn;
                        job.kept = true;
                        ++filesDone;
                        return;
                    }
                    bytesTotal += hashed.bytesIn;  // read once more to compress
                }
                const Archiver::Result made = job.size >= Archiver::kChunkedFrom
                                                  ? archiver.compressInChunks(job.source, job.archive, pool)
                                                  : archiver.compress(job.source, job.archive);
                job.md5 = made.md5;
                job.archiveSize = made.bytesOut;
                job.bytesIn = made.bytesIn;
                ++filesDone;
            } catch (const std::exception& e) {
                {
                    std::lock_guard guard(lock);
                    if (!stop.exchange(true)) {
                        failures << QString::fromStdString(e.what());
                    }
                }
                pool.notify();  // files waiting for their chunks look at stop again
            }
        });
    }
    pool.run(std::chrono::milliseconds(200), [&] {
        shown.filesDone = filesDone;
        shown.bytesDone = bytesDone;
        shown.bytesTotal = bytesTotal;
        if (progress) {
            progress(shown);
        }
    });
    if (!failures.isEmpty()) {
        throw PublishError(failures);
    }
}

// The manifest, once every archive it names is complete and on disk. Throws PublishError.
void writeManifest(const QList<Job>& jobs, quint64 timestamp, const QString& out) {
    QString syncError;
    if (!syncFileSystem(out, syncError)) {
        throw PublishError(out + QStringLiteral(": cannot sync the archives to disk: ") + syncError);
    }
    QSaveFile manifest(out + kManifestName);
    if (!manifest.open(QIODevice::WriteOnly)) {
        throw PublishError(manifest.fileName() + QStringLiteral(": cannot write: ") + manifest.errorString());
    }
    {
        QXmlStreamWriter xml(&manifest);
        xml.setAutoFormatting(true);
        xml.setAutoFormattingIndent(2);
        xml.writeStartDocument();
        xml.writeStartElement(QStringLiteral("files"));
        xml.writeEmptyElement(QStringLiteral("header"));
        xml.writeAttribute(QStringLiteral("timestamp"), hexTimestamp(timestamp));
        auto fileAttributes = [&](const QString& path, const Job& job) {
            xml.writeAttribute(QStringLiteral("path"), path);
            xml.writeAttribute(QStringLiteral("hash"), job.md5);
            xml.writeAttribute(QStringLiteral("size"), QString::number(job.archiveSize));
        };
        for (const Job& job : jobs) {
            if (job.self) {
                xml.writeEmptyElement(QStringLiteral("self"));
                fileAttributes(job.relative, job);
            }
        }
        for (const Job& job : jobs) {
            if (job.entry) {
                xml.writeEmptyElement(job.critical ? QStringLiteral("critical") : QStringLiteral("file"));
                fileAttributes(manifestPath(job.relative), job);
                if (job.once) {
                    xml.writeAttribute(QStringLiteral("once"), QStringLiteral("1"));
                }
            }
        }
        xml.writeEndElement();
        xml.writeEndDocument();
        if (xml.hasError()) {
            throw PublishError(manifest.fileName() + QStringLiteral(": cannot write: ") +
                               manifest.errorString());
        }
    }
    if (!manifest.commit()) {
        throw PublishError(manifest.fileName() + QStringLiteral(": cannot write: ") + manifest.errorString());
    }
}

// Removes the archives that the new manifest no longer names, now that no launcher is sent to
// them, and the folders they leave empty; returns how many went.
qint64 removeStale(const QList<Job>& jobs, const Previous& previous, const QString& out) {
    QSet<QString> current;
    for (const Job& job : jobs) {
        current.insert(job.relative + QStringLiteral(".bz2"));
    }
    QStringList stale;
    for (const File& f : previous.list) {
        if (!leavesFolder(f.path)) {
            stale << QString(f.path).replace(u'\\', u'/') + QStringLiteral(".bz2");
        }
    }
    if (previous.self && !leavesFolder(previous.self->path) && !previous.self->path.contains(u'\\')) {
        stale << previous.self->path + QStringLiteral(".bz2");
    }
    qint64 removed = 0;
    for (const QString& name : stale) {
        if (current.contains(name)) {
            continue;
        }
        const QFileInfo info(out + name);
        if (!(info.isFile() || info.isSymLink()) || !QFile::remove(info.filePath())) {
            continue;
        }
        ++removed;
        current.insert(name);  // a path listed twice is removed once
        // Folders left empty go too, up to OUT itself; rmdir keeps any that still hold something.
        for (QString folder = info.absolutePath(); folder + u'/' != out && QDir().rmdir(folder);) {
            folder = QFileInfo(folder).path();
        }
    }
    return removed;
}

PublishSummary summarize(const QList<Job>& jobs) {
    PublishSummary summary;
    for (const Job& job : jobs) {
        ++summary.files;
        if (job.entry && job.self) {
            ++summary.files;
        }
        summary.bytesIn += job.bytesIn;
        summary.bytesOut += job.archiveSize;
        ++(job.kept ? summary.kept : summary.compressed);
    }
    return summary;
}

}  // namespace

PublishError::PublishError(const QStringList& problems)
    : std::runtime_error(joined(problems)), problems_(problems) {}

QString PublishSummary::line() const {
    return QStringLiteral(
               "%1 files, %2 bytes in, %3 bytes out, %4 compressed anew, %5 kept, %6 removed, %7 s, "
               "timestamp %8")
        .arg(files)
        .arg(bytesIn)
        .arg(bytesOut)
        .arg(compressed)
        .arg(kept)
        .arg(removed)
        .arg(seconds, 0, 'f', 2)
        .arg(hexTimestamp(timestamp));
}

Publisher::Publisher(PublishOptions options) : options_(std::move(options)) {}

void Publisher::setProgressCallback(std::function<void(const PublishProgress&)> callback) {
    progress_ = std::move(callback);
}

quint64 Publisher::chooseTimestamp(std::optional<quint64> requested, std::optional<quint64> previous,
                                   quint64 now) {
    if (requested) {
        if (*requested == 0 || *requested > kLargestTimestamp) {
            throw PublishError(QStringLiteral("--timestamp %1: must lie between 1 and %2")
                                   .arg(hexTimestamp(*requested), hexTimestamp(kLargestTimestamp)));
        }
        if (previous && !timestampGreater(*requested, *previous)) {
            throw PublishError(QStringLiteral("--timestamp %1 is not greater than the timestamp %2 of the "
                                              "files.xml already published; launchers would not see the "
                                              "new set as newer")
                                   .arg(hexTimestamp(*requested), hexTimestamp(*previous)));
        }
        return *requested;
    }
    quint64 chosen = std::clamp<quint64>(now, 1, kLargestTimestamp);
    if (previous && !timestampGreater(chosen, *previous)) {
        chosen = *previous + 1;
        if (chosen > kLargestTimestamp || !timestampGreater(chosen, *previous)) {
            throw PublishError(QStringLiteral("the files.xml already published has the timestamp %1, which "
                                              "no later timestamp can exceed; remove it to start afresh")
                                   .arg(hexTimestamp(*previous)));
        }
    }
    return chosen;
}

PublishSummary Publisher::run() {
    QElapsedTimer clock;
    clock.start();
    const Request request = checkRequest(options_);
    QList<Job> jobs = listJobs(options_, request);
    if (!QDir().mkpath(request.out)) {
        throw PublishError(request.out + QStringLiteral(": cannot create the folder"));
    }
    const Previous previous = readPrevious(request.out);
    const quint64 timestamp = chooseTimestamp(options_.timestamp, previous.timestamp,
                                              static_cast<quint64>(QDateTime::currentSecsSinceEpoch()));
    planArchives(jobs, previous);
    makeArchives(jobs, options_.jobs, progress_);
    writeManifest(jobs, timestamp, request.out);
    PublishSummary summary = summarize(jobs);
    summary.removed = removeStale(jobs, previous, request.out);
    summary.timestamp = timestamp;
    summary.seconds = static_cast<double>(clock.nsecsElapsed()) * 1e-9;
    return summary;
}

}  // namespace korvalen
