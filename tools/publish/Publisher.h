// Turns a client folder into what the launchers update from: a generation folder in OUT with
// files.xml, its signature files.xml.sig when a key is given, and one bzip2 archive per file at
// <path>.bz2; OUT/current leads to the newest whole generation (OutFolder.h has the layout).
// Incremental against the generation published before: an archive whose source and own bytes are
// unchanged is linked into the new generation, everything else is made anew.
//
// Thread contract: one Publisher runs on one thread at a time; run() uses worker threads of its
// own and calls the progress callback on the thread that called run().
#pragma once

#include <QString>
#include <QStringList>
#include <QtGlobal>

#include <functional>
#include <optional>
#include <stdexcept>

namespace korvalen {

struct PublishOptions {
    QString source;
    QString out;
    QStringList critical;  // globs, see Glob.h
    QStringList once;
    QString self;     // the launcher's build, published as the self element; empty for none
    QString signKey;  // an Ed25519 private key in PEM that signs files.xml; empty for no signature
    std::optional<quint64> timestamp;
    int jobs = 0;  // worker threads; 0 for one per core
    // Patches for each changed entry from each of its last patchDepth published versions; 0 for none.
    int patchDepth = 2;
    // The game's executable as the launcher is built with it (relative to the source's top): a
    // source data.dat in its folder is refused, as the launcher keeps its own data.dat there. None:
    // every data.dat published is warned about.
    std::optional<QString> gameExe;
};

struct PublishProgress {
    qint64 filesDone = 0;
    qint64 filesTotal = 0;
    qint64 bytesDone = 0;
    qint64 bytesTotal = 0;
};

// The steps of a publication, in their order, each reported as it has been done.
enum class PublishStage {
    Locked,            // OUT is this publisher's; what others left behind is gone
    ArchivesMade,      // the new generation's archives are in its temporary folder
    ManifestWritten,   // files.xml beside them
    SignatureWritten,  // files.xml.sig (also reported when there is no key)
    StateWritten,      // the generation's state beside it
    Committed,         // the generation is durable and has its name
    Switched,          // OUT/current leads to it
    Pruned,            // the generations before the previous one are gone
};

const char* stageName(PublishStage stage);

struct PublishSummary {
    qint64 files = 0;     // entries, and the self element when there is one
    qint64 bytesIn = 0;   // bytes read from the source files
    qint64 bytesOut = 0;  // bytes of the archives the manifest names
    qint64 compressed = 0;
    qint64 kept = 0;
    qint64 removed = 0;
    qint64 patches = 0;  // in the manifest: made for this publication or carried over
    qint64 patchBytes = 0;
    double seconds = 0;
    quint64 timestamp = 0;
    QStringList warnings;  // what was published but may not be meant to be, one line each

    QString line() const;
};

// Everything that stops a publication; problems() holds one line per fault found.
class PublishError : public std::runtime_error {
public:
    explicit PublishError(const QStringList& problems);
    explicit PublishError(const QString& problem) : PublishError(QStringList{problem}) {}
    const QStringList& problems() const { return problems_; }

private:
    QStringList problems_;
};

class Publisher {
public:
    explicit Publisher(PublishOptions options);

    // Called every few hundred milliseconds while archives are made, and once at the end of them.
    void setProgressCallback(std::function<void(const PublishProgress&)> callback);
    // Called on the thread of run() after each stage.
    void setStageCallback(std::function<void(PublishStage)> callback);

    // Throws PublishError; OUT/current then still leads to the previous generation, whole.
    PublishSummary run();

    // The largest timestamp a manifest may carry: launchers compare timestamps as the doubles their
    // bytes spell, and nothing is greater than what lies above.
    static constexpr quint64 kLargestTimestamp = 0x7FEFFFFFFFFFFFFFull;

    // The timestamp to publish: the requested one, else now (Unix seconds), and in either case
    // greater than previous. Throws PublishError.
    static quint64 chooseTimestamp(std::optional<quint64> requested, std::optional<quint64> previous,
                                   quint64 now);

private:
    PublishOptions options_;
    std::function<void(const PublishProgress&)> progress_;
    std::function<void(PublishStage)> stage_;
};

}  // namespace korvalen
