/*
 * Turns the patch records into tab-separated text and back, one line per base and one per patch,
 * grouped by the entry's path. Reading is all or nothing: one line that breaks the format gives an
 * empty state, not a partial one. Writing produces the field order that reading checks, so a
 * change to either belongs in both.
 */
#include "PatchState.h"

#include <QFile>
#include <QSaveFile>
#include <QStringList>

#include <algorithm>
#include <stdexcept>

namespace korvalen {

namespace {

const QByteArray kHeader = "korvalen-publish patches 1";

bool isHex(const QByteArray& s, qsizetype length) {
    return s.size() == length && std::all_of(s.begin(), s.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
           });
}

// Callers test for less than 0, not for -1: "+5" and "" give -1, but "-5" comes back as -5.
qint64 count(const QByteArray& s) {
    bool ok = false;
    const qint64 n = s.toLongLong(&ok);
    return ok && !s.startsWith('+') ? n : -1;
}

}  // namespace

PatchState PatchState::read(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return {};
    }
    const QList<QByteArray> lines = file.readAll().split('\n');
    // A file that ends in a line break splits into an empty last piece; anything else there is a
    // line cut short.
    if (lines.size() < 2 || lines.first() != kHeader || !lines.last().isEmpty()) {
        return {};
    }
    PatchState state;
    for (qsizetype i = 1; i + 1 < lines.size(); ++i) {
        const QList<QByteArray> f = lines[i].split('\t');
        if (f.size() != 6 || !isHex(f[1], 32) || !isHex(f[2], 32) || count(f[3]) < 0 || f[5].isEmpty()) {
            return {};
        }
        const bool base = f[0] == "base";
        if ((!base && f[0] != "patch") || !isHex(f[4], 64)) {
            return {};
        }
        // The path's first line creates the record and later ones add to it, so bases keep the
        // order of their lines, newest first.
        PatchRecord& record = state.entries[QString::fromUtf8(f[5])];
        const QString md5 = QString::fromLatin1(f[1]);
        // One record holds one content, so all lines of a path must name the same MD5. An empty
        // one marks a record just created.
        if (!record.md5.isEmpty() && record.md5 != md5) {
            return {};
        }
        record.md5 = md5;
        if (base) {
            // Both kinds of line hold the size in f[3] and the SHA-256 in f[4]; PatchBase takes
            // them the other way round.
            record.bases.append({QString::fromLatin1(f[2]), QString::fromLatin1(f[4]), count(f[3])});
        } else {
            record.patches.append({QString::fromLatin1(f[2]), count(f[3]), QString::fromLatin1(f[4])});
        }
    }
    return state;
}

void PatchState::write(const QString& path) const {
    QStringList paths = entries.keys();
    paths.sort();  // the same set writes the same file
    QByteArray bytes = kHeader + '\n';
    for (const QString& entry : paths) {
        const PatchRecord& r = entries[entry];
        const QByteArray tail = '\t' + entry.toUtf8() + '\n';
        for (const PatchBase& b : r.bases) {
            bytes += "base\t" + r.md5.toLatin1() + '\t' + b.md5.toLatin1() + '\t' +
                     QByteArray::number(b.archiveSize) + '\t' + b.archiveSha256.toLatin1() + tail;
        }
        for (const MadePatch& p : r.patches) {
            bytes += "patch\t" + r.md5.toLatin1() + '\t' + p.from.toLatin1() + '\t' +
                     QByteArray::number(p.size) + '\t' + p.sha256.toLatin1() + tail;
        }
    }
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit()) {
        throw std::runtime_error(path.toStdString() + ": cannot write: " + file.errorString().toStdString());
    }
}

}  // namespace korvalen
