// What the publisher knows of the archives of one generation, kept beside it in OUT (never served):
// for each archive its size and SHA-256, and the size and digests of the source file it was made
// from. On the next publication an archive is kept only when the source still has those digests
// and the archive on disk still has that SHA-256, so an archive damaged in place, even at the same
// size, is made again.
//
// The file is text: the line "korvalen-publish state 1", then one line per archive of six fields
// separated by tabs, the path last (paths never hold a tab or a line break):
//   size  sha256  sourceSize  sourceMd5  sourceSha256  path
// A line-oriented file rather than JSON: a client of 20,000 files reads and writes in a few
// milliseconds instead of a fifth of a second each way.
//
// Thread contract: plain values; read and written by one thread.
#pragma once

#include <QHash>
#include <QString>
#include <QtGlobal>

#include <optional>

namespace korvalen {

struct ArchiveRecord {
    qint64 size = 0;
    QString sha256;  // of the archive
    qint64 sourceSize = 0;
    QString sourceMd5;
    QString sourceSha256;

    bool operator==(const ArchiveRecord&) const = default;
};

class PublishState {
public:
    // By the archive's path below the generation, with "/" between folders.
    QHash<QString, ArchiveRecord> archives;

    // The state in path; none when it is missing or not a state this publisher wrote (the
    // archives are then made anew, which is always safe).
    static std::optional<PublishState> read(const QString& path);
    // Throws std::runtime_error when the file cannot be written.
    void write(const QString& path) const;
};

}  // namespace korvalen
