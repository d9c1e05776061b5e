/*
 * Keeps the archive records of a generation as text, one line of six tab-separated fields per
 * archive. Reading checks the header, the closing line break and every field, and gives no state
 * at all if one check fails, so a caller never sees half a set. Writing sorts the paths and builds
 * the whole text in memory before it touches the file.
 */
#include "PublishState.h"

#include <QFile>
#include <QList>
#include <QSaveFile>
#include <QStringList>

#include <algorithm>
#include <stdexcept>

namespace korvalen {

namespace {

const QByteArray kHeader = "korvalen-publish state 1";

bool isHex(const QByteArray& s, qsizetype length) {
    return s.size() == length && std::all_of(s.begin(), s.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
           });
}

// A negative result means the field is refused: a number beyond 64 bits gives -1, and a negative
// one is returned as it stands.
qint64 count(const QByteArray& s) {
    bool ok = false;
    const qint64 n = s.toLongLong(&ok);
    return ok && !s.startsWith('+') ? n : -1;
}

}  // namespace

// A file with the header alone splits into two pieces and gives a state without archives, which is
// not the same as nullopt.
std::optional<PublishState> PublishState::read(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return std::nullopt;
    }
    const QList<QByteArray> lines = file.readAll().split('\n');
    // The last line ends in a line break like every other, so the split ends in an empty piece; a
    // file cut short does not.
    if (lines.size() < 2 || lines.first() != kHeader || !lines.last().isEmpty()) {
        return std::nullopt;
    }
    PublishState state;
    for (qsizetype i = 1; i + 1 < lines.size(); ++i) {
        const QList<QByteArray> fields = lines[i].split('\t');
        if (fields.size() != 6) {
            return std::nullopt;
        }
        ArchiveRecord r;
        r.size = count(fields[0]);
        r.sourceSize = count(fields[2]);
        const QString archive = QString::fromUtf8(fields[5]);
        if (r.size < 0 || r.sourceSize < 0 || !isHex(fields[1], 64) || !isHex(fields[3], 32) ||
            !isHex(fields[4], 64) || archive.isEmpty()) {
            return std::nullopt;
        }
        r.sha256 = QString::fromLatin1(fields[1]);
        r.sourceMd5 = QString::fromLatin1(fields[3]);
        r.sourceSha256 = QString::fromLatin1(fields[4]);
        // If a path comes twice, the later line replaces the earlier.
        state.archives.insert(archive, r);
    }
    return state;
}

void PublishState::write(const QString& path) const {
    QStringList paths = archives.keys();
    paths.sort();  // the same set writes the same file
    QByteArray bytes = kHeader + '\n';
    for (const QString& archive : paths) {
        const ArchiveRecord& r = archives[archive];
        bytes += QByteArray::number(r.size) + '\t' + r.sha256.toLatin1() + '\t' +
                 QByteArray::number(r.sourceSize) + '\t' + r.sourceMd5.toLatin1() + '\t' +
                 r.sourceSha256.toLatin1() + '\t' + archive.toUtf8() + '\n';
    }
    // QSaveFile writes beside the target and puts the new file in its place only at commit(), so a
    // failed write leaves the earlier state whole.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit()) {
        throw std::runtime_error(path.toStdString() + ": cannot write: " + file.errorString().toStdString());
    }
}

}  // namespace korvalen
