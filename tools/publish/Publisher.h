// Turns a client folder into what the launchers update from: OUT/files.xml and one bzip2 archive
// per file at OUT/<path>.bz2. Incremental against the files.xml already in OUT, and ordered so that
// a launcher reading OUT at any moment finds every archive its manifest names complete: archives
// first, the manifest next (through a temporary file and a rename), the stale archives last.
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
    QString self;  // the launcher's build, published as the self element; empty for none
    std::optional<quint64> timestamp;
    int jobs = 0;  // worker threads; 0 for one per core
};

struct PublishProgress {
    qint64 filesDone = 0;
    qint64 filesTotal = 0;
    qint64 bytesDone = 0;
    qint64 bytesTotal = 0;
};

struct PublishSummary {
    qint64 files = 0;     // entries, and the self element when there is one
    qint64 bytesIn = 0;   // bytes read from the source files
    qint64 bytesOut = 0;  // bytes of the archives the manifest names
    qint64 compressed = 0;
    qint64 kept = 0;
    qint64 removed = 0;
    double seconds = 0;
    quint64 timestamp = 0;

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

    // Throws PublishError; OUT then still holds the previous manifest and what it names.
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
};

}  // namespace korvalen
