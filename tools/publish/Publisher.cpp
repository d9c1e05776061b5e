#include "Publisher.h"

#include "ArchiveFile.h"
#include "Archiver.h"
#include "Glob.h"
#include "OutFolder.h"
#include "PatchMaker.h"
#include "PatchState.h"
#include "PublishState.h"
#include "SigningKey.h"
#include "SourceScan.h"
#include "WorkPool.h"
#include "platform/FilePatch.h"
#include "update/DataFile.h"
#include "update/Manifest.h"
#include "update/bz2/DecodePool.h"

#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QLoggingCategory>
#include <QSet>
#include <QThread>
#include <QXmlStreamWriter>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <vector>

namespace korvalen {

namespace fs = std::filesystem;

namespace {

const QString kManifestName = QStringLiteral("files.xml");
const QString kSignatureName = QStringLiteral("files.xml.sig");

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

const QLoggingCategory& lcPublish() {
    static const QLoggingCategory category("korvalen.publish");
    return category;
}

// The old versions' archives and the patch records, beside the generations and never served.
const QString kBases = QStringLiteral("bases/");
const QString kPatchRecord = QStringLiteral(".patches");
// What the patches being made at once may take of the heap, by the library's estimate. A patch
// of a file of 1 GiB takes about 130 MiB; one larger than this is made alone.
constexpr qint64 kPatchMemory = qint64(768) << 20;

// An old version that a patch can start from, and where its archive lies now.
struct OldVersion {
    PatchBase base;
    QString archive;
};

// What an entry that was published before needs for its patches; shared by its two tasks, the
// archive's and the patches'.
struct PatchWork {
    enum : int { Pending, Kept, MadeAnew, Failed };
    std::atomic<int> decided{Pending};    // set by the archive's task once it knows
    QString md5;                          // the new content's, before decided leaves Pending
    std::optional<PatchRecord> previous;  // the previous generation's record, for the content it had
    QList<OldVersion> versions;           // newest first: the previous generation's archive, then the bases
    // Written by the patches' task alone.
    QList<MadePatch> patches;
    QList<PatchBase> bases;
};

// One file to publish: an entry, or the self element, or both when they are the same file.
struct Job {
    QString source;
    QString relative;  // with "/"; the archive is <generation>/relative.bz2
    qint64 size = 0;
    bool entry = true;
    bool self = false;
    bool critical = false;
    bool once = false;
    // Filled by the plan.
    QString archive;                        // in the generation being built
    QString previousArchive;                // in the generation published before
    std::optional<ArchiveRecord> previous;  // what that generation's state records of it
    // Filled by the worker.
    QString md5;
    QString sha256;
    QString archiveSha256;
    qint64 archiveSize = 0;
    qint64 bytesIn = 0;
    bool kept = false;
    std::shared_ptr<PatchWork> patch;  // for entries published before, when patches are made
};

QString archiveName(const Job& job) {
    return job.relative + QStringLiteral(".bz2");
}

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

// The archive left by the previous generation is still the one its state records: a regular
// file (a link could lead anywhere) of the recorded size whose bytes have the recorded SHA-256.
// Its bytes are read again every time: a size, a time or an inode can stay while the content
// changes, and the read is cheap beside the sources' (the archives are half their size, SHA-256
// runs at 1.5 GB/s a core): 0.08 s of a 1.2 s republication of 320 MB here.
bool archiveUnchanged(Archiver& archiver, const QString& archive, const ArchiveRecord& recorded) {
    struct stat st {};
    if (::lstat(QFile::encodeName(archive).constData(), &st) != 0 || !S_ISREG(st.st_mode) ||
        st.st_size != recorded.size) {
        return false;
    }
    try {
        return archiver.archiveSha256(archive) == recorded.sha256;
    } catch (const ArchiveError&) {
        return false;  // unreadable: made anew, like any archive not known to match
    }
}

bool sourceUnchanged(const Archiver::Result& hashed, const ArchiveRecord& recorded) {
    return hashed.bytesIn == recorded.sourceSize && hashed.md5 == recorded.sourceMd5 &&
           hashed.sha256 == recorded.sourceSha256;
}

// The kept archive becomes part of the new generation without a copy where the file system
// links; where it does not, as a copy. Throws ArchiveError.
void keepArchive(const QString& from, const QString& to) {
    if (::link(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) == 0) {
        return;
    }
    std::error_code ec;
    fs::copy_file(fs::path(QFile::encodeName(from).toStdString()),
                  fs::path(QFile::encodeName(to).toStdString()), fs::copy_options::overwrite_existing, ec);
    if (ec) {
        throw ArchiveError("cannot place " + to.toStdString() + ": " + ec.message());
    }
}

// What the options ask for, checked and resolved. Writes nothing.
struct Request {
    fs::path source;  // canonical
    QString out;      // absolute, with a trailing "/"
    QList<Glob> critical;
    QList<Glob> once;
    std::optional<SigningKey> key;
};

// What the publication already in OUT records; empty when there is none.
struct Previous {
    std::optional<quint64> timestamp;
    QSet<QString> archives;  // every archive its manifest names, with "/"
    QString folder;          // its generation, ending in "/"; empty for none
    PublishState state;      // empty when the generation has none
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
    if (options.patchDepth < 0) {
        problems << QStringLiteral("--patch-depth must be 0 or more");
    }
    Request request;
    request.critical = compileGlobs(options.critical, "critical", problems);
    request.once = compileGlobs(options.once, "once", problems);
    if (!options.signKey.isEmpty()) {
        try {
            request.key = SigningKey::load(options.signKey);
        } catch (const KeyError& e) {
            problems << QStringLiteral("--sign-key ") + QString::fromStdString(e.what());
        }
    }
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
void addSelf(const QString& self, QList<Job>& jobs, const QHash<QString, qsizetype>& byRelative,
             QStringList& problems) {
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
        job.size = info.size();
        job.entry = false;
        job.self = true;
        jobs.push_back(job);
    }
}

// An archive must not need the place of a folder that other archives go into, nor of files.xml
// or its signature.
void checkPlaces(const QList<Job>& jobs, QStringList& problems) {
    QSet<QString> folders;
    for (const Job& job : jobs) {
        for (qsizetype slash = job.relative.indexOf(u'/'); slash >= 0;
             slash = job.relative.indexOf(u'/', slash + 1)) {
            folders.insert(job.relative.left(slash));
        }
    }
    for (const QString& name : {kManifestName, kSignatureName}) {
        if (folders.contains(name)) {
            problems << QStringLiteral("a folder named ") + name +
                            QStringLiteral(
                                " at the top of the source would take the place of the manifest's file");
        }
    }
    for (const Job& job : jobs) {
        if (folders.contains(job.relative + QStringLiteral(".bz2"))) {
            problems << job.source + QStringLiteral(": its archive ") + job.relative +
                            QStringLiteral(".bz2 would take the place of the folder of that name");
        }
    }
}

// The launcher keeps its state as data.dat in the game executable's folder: a source file of that
// place would be overwritten by every launcher's stamp and written back by every full check. With
// --game-exe that file is refused; without it, where it lies is not known, so every data.dat is
// named in a warning.
void checkDataFiles(const PublishOptions& options, const QList<Job>& jobs, QStringList& problems) {
    if (options.gameExe) {
        if (options.gameExe->isEmpty() || leavesFolder(*options.gameExe)) {
            problems << QStringLiteral("--game-exe %1: give the game's path below the launcher's folder")
                            .arg(*options.gameExe);
            return;
        }
        const QString dataFile = QDir::cleanPath(dataFilePath(QString(), *options.gameExe));
        for (const Job& job : jobs) {
            if (job.entry && job.relative == dataFile) {
                problems << job.source + QStringLiteral(
                                             ": the launcher keeps its own data.dat beside the game "
                                             "executable %1, and the two would overwrite each other")
                                             .arg(*options.gameExe);
            }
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
        job.size = f.size;
        job.critical = matchesAny(request.critical, f.relative);
        job.once = matchesAny(request.once, f.relative);
        byRelative.insert(f.relative, jobs.size());
        jobs.push_back(job);
    }
    if (!options.self.isEmpty()) {
        addSelf(options.self, jobs, byRelative, problems);
    }
    checkDataFiles(options, jobs, problems);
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

// The generation that `current` leads to, or, in a folder that an earlier publisher wrote without
// generations, its files.xml at the top (whose timestamp the new one must exceed; its archives are
// left alone and none is kept). Throws PublishError when a manifest is there but cannot be read.
Previous readPrevious(const OutFolder& out) {
    Previous previous;
    previous.folder = out.currentFolder();
    QFile manifest((previous.folder.isEmpty() ? out.path() : previous.folder) + kManifestName);
    if (!manifest.exists()) {
        return previous;
    }
    if (!manifest.open(QIODevice::ReadOnly)) {
        throw PublishError(manifest.fileName() + QStringLiteral(": cannot read: ") + manifest.errorString());
    }
    try {
        const ManifestDocument document = ManifestDocument::parse(manifest.readAll());
        previous.timestamp = document.timestamp();
        const std::optional<File> self = document.selfEntry();
        WorkList named = document.entries(self ? 2 : 1);
        if (self) {
            named.push_back(*self);
        }
        for (const File& f : named) {
            previous.archives.insert(QString(f.path).replace(u'\\', u'/') + QStringLiteral(".bz2"));
        }
    } catch (const ManifestError& e) {
        throw PublishError(manifest.fileName() + QStringLiteral(": cannot be read (") +
                           QString::fromStdString(e.what()) +
                           QStringLiteral("); remove it to publish afresh"));
    }
    if (!previous.folder.isEmpty()) {
        previous.state = PublishState::read(out.currentState()).value_or(PublishState{});
    }
    return previous;
}

// Places each job's archive in the new generation, hands it what the previous generation recorded
// of its archive, and makes the folders. Throws PublishError.
void planArchives(QList<Job>& jobs, const Previous& previous, const QString& generation) {
    QSet<QString> made;
    for (Job& job : jobs) {
        job.archive = generation + archiveName(job);
        if (!previous.folder.isEmpty()) {
            job.previousArchive = previous.folder + archiveName(job);
            if (const auto p = previous.state.archives.find(archiveName(job));
                p != previous.state.archives.end()) {
                job.previous = *p;
            }
        }
        const QString folder = QFileInfo(job.archive).path();
        if (made.contains(folder)) {
            continue;
        }
        if (!QDir().mkpath(folder)) {
            throw PublishError(folder + QStringLiteral(": cannot create the folder"));
        }
        made.insert(folder);
    }
}

// Gives each entry that the previous generation had, and that may be patched, the old versions its
// patches can start from: the previous generation's archive, then the bases its record keeps.
// The launcher's own build and entries fetched only once are never patched.
void planPatches(QList<Job>& jobs, const Previous& previous, const QString& bases, int depth) {
    if (depth <= 0 || previous.folder.isEmpty()) {
        return;
    }
    const QString generation = QFileInfo(previous.folder.chopped(1)).fileName();
    const PatchState recorded = PatchState::read(bases + generation + kPatchRecord);
    for (Job& job : jobs) {
        if (!job.entry || job.self || job.once || !job.previous) {
            continue;
        }
        auto work = std::make_shared<PatchWork>();
        work->versions.append(
            {{job.previous->sourceMd5, job.previous->sha256, job.previous->size}, job.previousArchive});
        if (const auto r = recorded.entries.find(job.relative);
            r != recorded.entries.end() && r->md5 == job.previous->sourceMd5) {
            work->previous = *r;
            for (const PatchBase& base : r->bases) {
                work->versions.append({base, bases + base.archiveSha256 + QStringLiteral(".bz2")});
            }
        }
        job.patch = std::move(work);
    }
}

// A file of the previous generation that is still what its record says: a regular file of that
// size and SHA-256.
bool recordedFile(Archiver& archiver, const QString& path, qint64 size, const QString& sha256) {
    struct stat st {};
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0 || !S_ISREG(st.st_mode) ||
        st.st_size != size) {
        return false;
    }
    try {
        return archiver.archiveSha256(path) == sha256;
    } catch (const ArchiveError&) {
        return false;
    }
}

// Everything a publication's patches share while they are made.
struct PatchRun {
    int depth = 0;
    QString bases;           // OUT/bases/
    QString previousFolder;  // the previous generation, ending in "/"
    QString generation;      // the one being built, ending in "/"
    QSet<QString> folders;   // of the new generation: a patch never takes the place of one
    std::unique_ptr<DecodePool> decoders;
    std::unique_ptr<PatchMaker> maker;
    std::atomic<qint64> memory{0};  // the estimates of the patches being made

    // What this publication put into the bases folder, taken out again unless it switched to the
    // new generation: a failed publication leaves OUT as it found it.
    bool basesExisted = false;
    bool switched = false;
    std::mutex addedLock;
    QStringList added;  // guarded by addedLock

    void addedBase(const QString& path) {
        std::lock_guard guard(addedLock);
        added << path;
    }
    PatchRun() = default;
    PatchRun(const PatchRun&) = delete;
    PatchRun& operator=(const PatchRun&) = delete;
    ~PatchRun() {
        if (switched) {
            return;
        }
        for (const QString& path : std::as_const(added)) {
            QFile::remove(path);
        }
        if (!basesExisted) {
            QDir().rmdir(bases);
        }
    }
};

// The patches' task of one entry: once the archive's task has decided, carries the previous
// generation's patches forward where the content stayed, or makes new ones where it changed.
// Never fails the publication: a patch that cannot be made is left out.
void patchTask(Job& job, PatchRun& run, WorkPool& pool, const std::atomic<bool>& stop) {
    PatchWork& work = *job.patch;
    // The new content's MD5, from the archive's task: it names the patches' target and may equal
    // an old version's, which then needs no patch.
    QSet<QString> seen;
    bool known = false;
    const auto learn = [&] {
        if (!known) {
            pool.helpUntil([&] { return work.decided.load() != PatchWork::Pending || stop; });
            if (stop || work.decided == PatchWork::Failed) {
                return false;
            }
            seen.insert(work.md5);
            known = true;
        }
        return true;
    };
    // A file whose size changed has changed, and differs from the version of the old size: its
    // first patch starts at once instead of after the file's hashing.
    const bool resized = job.size != job.previous->sourceSize;
    if (!resized && !learn()) {
        return;
    }
    std::atomic<qint64> uncounted{0};
    Archiver archiver(uncounted, stop);
    if (work.decided == PatchWork::Kept) {
        if (!work.previous) {
            return;
        }
        for (const MadePatch& p : work.previous->patches) {
            const QString name = patchName(job.relative, p.from);
            const QString to = run.generation + name;
            if (run.folders.contains(name) ||
                !recordedFile(archiver, run.previousFolder + name, p.size, p.sha256)) {
                continue;
            }
            try {
                keepArchive(run.previousFolder + name, to);
                work.patches.append(p);
            } catch (const ArchiveError& e) {
                qCWarning(lcPublish()) << e.what();
            }
        }
        work.bases = work.previous->bases;
        return;
    }
    int used = 0;  // old versions looked at
    for (qsizetype i = 0; i < work.versions.size() && used < run.depth && !stop; ++i) {
        if (i > 0 && !learn()) {
            return;
        }
        const OldVersion& old = work.versions[i];
        if (seen.contains(old.base.md5)) {
            continue;
        }
        seen.insert(old.base.md5);
        ++used;
        // The old version stays as a base for the next change of the file while it is among the
        // last versions: the new content will then be the newest of them.
        if (used < run.depth) {
            const QString kept = run.bases + old.base.archiveSha256 + QStringLiteral(".bz2");
            try {
                if (old.archive != kept && !QFileInfo::exists(kept)) {
                    keepArchive(old.archive, kept);
                    run.addedBase(kept);
                }
                if (QFileInfo::exists(kept)) {  // a base removed by hand is no base
                    work.bases.append(old.base);
                }
            } catch (const ArchiveError& e) {
                qCWarning(lcPublish()) << e.what();
            }
        }
        const QString name = patchName(job.relative, old.base.md5);
        if (!FilePatch::patchable(0, job.size) || run.folders.contains(name)) {
            continue;
        }
        const qint64 need = FilePatch::makeMemory(job.size, job.size, {});
        pool.helpUntil([&] {
            qint64 held = run.memory.load();
            while (held == 0 || held + need <= kPatchMemory) {
                if (run.memory.compare_exchange_weak(held, held + need)) {
                    return true;
                }
            }
            return stop.load();
        });
        if (stop) {
            break;
        }
        try {
            work.patches.append(run.maker->make(old.archive, old.base.archiveSha256, old.base.md5, job.source,
                                                run.generation + name));
        } catch (const std::exception& e) {
            QFile::remove(run.generation + name);
            qCWarning(lcPublish()) << "no patch of" << job.relative << "from" << old.base.md5 << ":"
                                   << e.what();
        }
        run.memory -= need;
        pool.notify();
    }
}

// Makes or keeps every job's archive and fills in what the manifest needs of it. Throws
// PublishError with the first failure; the archives already in place are then complete ones.
void makeArchives(QList<Job>& jobs, int threadsWanted, PatchRun& patches,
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
    const bool patching =
        std::any_of(order.begin(), order.end(), [](const Job* j) { return j->patch != nullptr; });
    if (patching) {
        patches.decoders = std::make_unique<DecodePool>(cores);
        patches.maker = std::make_unique<PatchMaker>(*patches.decoders, patches.bases);
    }
    for (Job* queued : order) {
        pool.addFile([&, queued] {
            Job& job = *queued;
            // The patches' task waits for this: whatever way this task ends, it says how.
            const auto decide = [&](int how) {
                if (job.patch && job.patch->decided == PatchWork::Pending) {
                    job.patch->decided = how;
                    pool.notify();
                }
            };
            struct Decided {
                std::function<void()> last;
                ~Decided() { last(); }
            } failedUnlessDecided{[&] { decide(PatchWork::Failed); }};
            if (stop) {
                return;
            }
            try {
                Archiver archiver(bytesDone, stop);
                if (job.previous) {
                    const Archiver::Result hashed = archiver.hash(job.source);
                    if (sourceUnchanged(hashed, *job.previous) &&
                        archiveUnchanged(archiver, job.previousArchive, *job.previous)) {
                        keepArchive(job.previousArchive, job.archive);
                        job.md5 = hashed.md5;
                        job.sha256 = hashed.sha256;
                        job.archiveSha256 = job.previous->sha256;
                        job.archiveSize = job.previous->size;
                        job.bytesIn = hashed.bytesIn;
                        job.kept = true;
                        ++filesDone;
                        if (job.patch) {
                            job.patch->md5 = hashed.md5;
                        }
                        decide(PatchWork::Kept);
                        return;
                    }
                    bytesTotal += hashed.bytesIn;  // read once more to compress
                    if (job.patch) {
                        job.patch->md5 = hashed.md5;
                    }
                    decide(PatchWork::MadeAnew);
                }
                const Archiver::Result made = job.size >= Archiver::kChunkedFrom
                                                  ? archiver.compressInChunks(job.source, job.archive, pool)
                                                  : archiver.compress(job.source, job.archive);
                job.md5 = made.md5;
                job.sha256 = made.sha256;
                job.archiveSha256 = made.archiveSha256;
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
        if (queued->patch) {
            pool.addFile([&, queued] { patchTask(*queued, patches, pool, stop); });
        }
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

// Keeps each patch that is clearly smaller than its entry's archive, below half of it: a smaller
// saving is not worth a player's trying it first. Returns what the next publication needs.
PatchState settlePatches(QList<Job>& jobs, const PatchRun& run) {
    PatchState state;
    for (Job& job : jobs) {
        if (!job.patch) {
            continue;
        }
        PatchWork& work = *job.patch;
        QList<MadePatch> kept;
        for (const MadePatch& p : std::as_const(work.patches)) {
            if (2 * p.size < job.archiveSize) {
                kept.append(p);
            } else {
                QFile::remove(run.generation + patchName(job.relative, p.from));
            }
        }
        work.patches = kept;
        if (!kept.isEmpty() || !work.bases.isEmpty()) {
            state.entries.insert(job.relative, {job.md5, work.bases, kept});
        }
    }
    return state;
}

// Removes from OUT/bases/ everything the new record does not name: the bases of versions no longer
// among the last ones, older records, what a publisher that did not end left there.
void pruneBases(const QString& bases, const QString& record, const PatchState& state) {
    QSet<QString> keep{record};
    for (const PatchRecord& r : state.entries) {
        for (const PatchBase& b : r.bases) {
            keep.insert(b.archiveSha256 + QStringLiteral(".bz2"));
        }
    }
    QDir folder(bases);
    const QStringList names =
        folder.entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    for (const QString& name : names) {
        if (!keep.contains(name)) {
            std::error_code ec;
            fs::remove_all(fs::path(QFile::encodeName(bases + name).toStdString()), ec);
        }
    }
    if (state.entries.isEmpty()) {
        folder.rmdir(bases);
    }
}

// The bytes of files.xml. Each entry and the self element carry, beside the MD5 that every
// launcher checks, the SHA-256 of the unpacked file and that of the archive itself, which
// launchers that know them check too (one with a key before it unpacks a byte).
QByteArray manifestBytes(const QList<Job>& jobs, quint64 timestamp) {
    QByteArray bytes;
    QXmlStreamWriter xml(&bytes);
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
        xml.writeAttribute(QStringLiteral("sha256"), job.sha256);
        xml.writeAttribute(QStringLiteral("archive-sha256"), job.archiveSha256);
    };
    for (const Job& job : jobs) {
        if (job.self) {
            xml.writeEmptyElement(QStringLiteral("self"));
            fileAttributes(job.relative, job);
        }
    }
    for (const Job& job : jobs) {
        if (job.entry) {
            // The patches are elements inside the entry, which readers that know nothing of them
            // ignore; the entry's own attributes stay as they are.
            const bool patched = job.patch && !job.patch->patches.isEmpty();
            const QString name = job.critical ? QStringLiteral("critical") : QStringLiteral("file");
            patched ? xml.writeStartElement(name) : xml.writeEmptyElement(name);
            fileAttributes(manifestPath(job.relative), job);
            if (job.once) {
                xml.writeAttribute(QStringLiteral("once"), QStringLiteral("1"));
            }
            if (patched) {
                for (const MadePatch& p : job.patch->patches) {
                    xml.writeEmptyElement(QStringLiteral("patch"));
                    xml.writeAttribute(QStringLiteral("from"), p.from);
                    xml.writeAttribute(QStringLiteral("size"), QString::number(p.size));
                    xml.writeAttribute(QStringLiteral("sha256"), p.sha256);
                }
                xml.writeEndElement();
            }
        }
    }
    xml.writeEndElement();
    xml.writeEndDocument();
    return bytes;
}

// Writes a file of the new generation; its sync to disk comes with the generation's. Throws
// PublishError.
void writeWhole(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.flush()) {
        throw PublishError(path + QStringLiteral(": cannot write: ") + file.errorString());
    }
}

// What the next publication needs to trust the archives of this one.
PublishState stateOf(const QList<Job>& jobs) {
    PublishState state;
    for (const Job& job : jobs) {
        state.archives.insert(archiveName(job),
                              {job.archiveSize, job.archiveSha256, job.bytesIn, job.md5, job.sha256});
    }
    return state;
}

// The archives of the previous publication that the new one no longer has.
qint64 countRemoved(const QList<Job>& jobs, const Previous& previous) {
    QSet<QString> gone = previous.archives;
    for (const Job& job : jobs) {
        gone.remove(archiveName(job));
    }
    return gone.size();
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
        if (job.patch) {
            summary.patches += job.patch->patches.size();
            for (const MadePatch& p : job.patch->patches) {
                summary.patchBytes += p.size;
            }
        }
    }
    return summary;
}

}  // namespace

PublishError::PublishError(const QStringList& problems)
    : std::runtime_error(joined(problems)), problems_(problems) {}

QString PublishSummary::line() const {
    return QStringLiteral(
               "%1 files, %2 bytes in, %3 bytes out, %4 compressed anew, %5 kept, %6 removed, "
               "%9 patches of %10 bytes, %7 s, timestamp %8")
        .arg(files)
        .arg(bytesIn)
        .arg(bytesOut)
        .arg(compressed)
        .arg(kept)
        .arg(removed)
        .arg(seconds, 0, 'f', 2)
        .arg(hexTimestamp(timestamp))
        .arg(patches)
        .arg(patchBytes);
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

void Publisher::setStageCallback(std::function<void(PublishStage)> callback) {
    stage_ = std::move(callback);
}

const char* stageName(PublishStage stage) {
    switch (stage) {
        case PublishStage::Locked:
            return "locked";
        case PublishStage::ArchivesMade:
            return "archives-made";
        case PublishStage::ManifestWritten:
            return "manifest-written";
        case PublishStage::SignatureWritten:
            return "signature-written";
        case PublishStage::StateWritten:
            return "state-written";
        case PublishStage::Committed:
            return "committed";
        case PublishStage::Switched:
            return "switched";
        case PublishStage::Pruned:
            return "pruned";
    }
    return "?";
}

PublishSummary Publisher::run() {
    QElapsedTimer clock;
    clock.start();
    auto reached = [this](PublishStage stage) {
        if (stage_) {
            stage_(stage);
        }
    };
    Request request = checkRequest(options_);
    QList<Job> jobs = listJobs(options_, request);

    OutFolder out(request.out);
    out.removeLeftovers();
    reached(PublishStage::Locked);
    const Previous previous = readPrevious(out);
    const quint64 timestamp = chooseTimestamp(options_.timestamp, previous.timestamp,
                                              static_cast<quint64>(QDateTime::currentSecsSinceEpoch()));
    const QString generation = out.begin(timestamp);
    planArchives(jobs, previous, generation);
    PatchRun patches;
    patches.depth = options_.patchDepth;
    patches.bases = out.path() + kBases;
    patches.previousFolder = previous.folder;
    patches.generation = generation;
    for (const Job& job : jobs) {
        for (qsizetype slash = job.relative.indexOf(u'/'); slash >= 0;
             slash = job.relative.indexOf(u'/', slash + 1)) {
            patches.folders.insert(job.relative.left(slash));
        }
    }
    planPatches(jobs, previous, patches.bases, patches.depth);
    patches.basesExisted = QFileInfo::exists(patches.bases);
    if (std::any_of(jobs.begin(), jobs.end(), [](const Job& j) { return j.patch != nullptr; }) &&
        !QDir().mkpath(patches.bases)) {
        throw PublishError(patches.bases + QStringLiteral(": cannot create the folder"));
    }
    makeArchives(jobs, options_.jobs, patches, progress_);
    const PatchState patchState = settlePatches(jobs, patches);
    reached(PublishStage::ArchivesMade);

    // Signed once its bytes are final, and both are in the generation before any reader is sent
    // there.
    const QByteArray manifest = manifestBytes(jobs, timestamp);
    writeWhole(generation + kManifestName, manifest);
    reached(PublishStage::ManifestWritten);
    if (request.key) {
        try {
            writeWhole(generation + kSignatureName, request.key->sign(manifest));
        } catch (const KeyError& e) {
            throw PublishError(QString::fromStdString(e.what()));
        }
    }
    reached(PublishStage::SignatureWritten);
    const QString patchRecord = OutFolder::generationName(timestamp) + kPatchRecord;
    try {
        if (!patchState.entries.isEmpty()) {
            patches.addedBase(patches.bases + patchRecord);
            patchState.write(patches.bases + patchRecord);
        }
        stateOf(jobs).write(out.beginState());
    } catch (const std::runtime_error& e) {
        throw PublishError(QString::fromStdString(e.what()));
    }
    reached(PublishStage::StateWritten);
    out.commit();
    reached(PublishStage::Committed);
    out.switchCurrent();
    patches.switched = true;
    reached(PublishStage::Switched);
    out.prune();
    if (QFileInfo::exists(patches.bases)) {
        pruneBases(patches.bases, patchRecord, patchState);
    }
    reached(PublishStage::Pruned);

    PublishSummary summary = summarize(jobs);
    summary.removed = countRemoved(jobs, previous);
    if (!options_.gameExe) {
        for (const Job& job : jobs) {
            if (job.entry && fileNamePart(job.relative) == u"data.dat") {
                summary.warnings << job.relative +
                                        QStringLiteral(
                                            ": published; if the game executable lies in this "
                                            "folder, the launcher's own data.dat is this file and "
                                            "the two overwrite each other (--game-exe refuses it)");
            }
        }
    }
    summary.timestamp = timestamp;
    summary.seconds = static_cast<double>(clock.nsecsElapsed()) * 1e-9;
    return summary;
}

}  // namespace korvalen
