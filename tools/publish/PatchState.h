// What the publisher keeps to make patches: for each entry of a generation, the content it was
// published with (its MD5), the patches from older versions to that content that lie in the
// generation, and the older versions themselves, whose archives wait in OUT/bases/ for the next
// change of the file (named by the archive's SHA-256, so that one version has one copy however
// many records name it). Kept in OUT/bases/gen-<…>.patches beside the old archives, never served.
//
// The file is text: the line "korvalen-publish patches 1", then one line per base and per patch
// of six fields separated by tabs, the entry's path last (paths never hold a tab or a line break):
//   base   md5  baseMd5  archiveSha256  archiveSize  path
//   patch  md5  fromMd5  patchSize      patchSha256  path
//
// Thread contract: plain values; read and written by one thread.
#pragma once

#include <QHash>
#include <QList>
#include <QString>
#include <QtGlobal>

namespace korvalen {

struct PatchBase {
    QString md5;            // of the old version
    QString archiveSha256;  // of its archive, OUT/bases/<archiveSha256>.bz2
    qint64 archiveSize = 0;
};

struct MadePatch {
    QString from;  // MD5 of the old version
    qint64 size = 0;
    QString sha256;
};

struct PatchRecord {
    QString md5;               // the entry's content these patches lead to
    QList<PatchBase> bases;    // the versions before it, newest first
    QList<MadePatch> patches;  // in the generation, at patchName(path, from)
};

class PatchState {
public:
    // By the entry's path with "/" between folders.
    QHash<QString, PatchRecord> entries;

    // Empty when the file is missing or not one this publisher wrote (no patches are then carried
    // over, which is always safe).
    static PatchState read(const QString& path);
    // Throws std::runtime_error when the file cannot be written.
    void write(const QString& path) const;
};

}  // namespace korvalen
