/*
 * Lets a later run continue archive downloads that an earlier one left unfinished. Each work list
 * entry has a name derived from its contents, under which an archive (.bz2) and a small text
 * record (.rec) lie in the work folder. The constructor computes the names, adopts the archives
 * whose record still fits the entry and address, and then clears the rest of the folder. During a
 * download, note writes or removes the record as the server's answers come in, and the next run's
 * constructor reads it back.
 */
#include "update/PartialArchives.h"

#include <QList>

#include <sys/stat.h>

#include <algorithm>
#include <map>

#include "platform/Digest.h"
#include "update/UpdateLog.h"

namespace korvalen {

namespace {

constexpr char kFirstLine[] = "korvalen partial archive 1";
constexpr qint64 kMostRecordBytes = 16 * 1024;
constexpr qsizetype kKeyDigits = 32;

// Percent-encoding turns a line break inside a value into %0A, so decode can split the record at
// '\n' without cutting a value.
QByteArray field(const char* key, const QByteArray& value) {
    return QByteArray(key) + ' ' + value.toPercentEncoding() + '\n';
}

// The cast matters where char is signed: a UTF-8 byte such as 0xC3 would otherwise be negative and
// count as a control character.
bool plainBytes(const QByteArray& bytes) {
    return std::none_of(bytes.begin(), bytes.end(),
                        [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

}  // namespace

PartialArchives::PartialArchives(const GameFolder& folder, const WorkList& files, const QString& baseUrl,
                                 bool exactSizes)
    : folder_(folder),
      files_(files),
      baseUrl_(baseUrl),
      names_(std::size_t(files.size())),
      kept_(std::size_t(files.size())),
      recorded_(std::size_t(files.size())) {
    // Named by what the entry is, so that the next run finds the archive whatever the entry's place
    // in its list; entries that are the same twice over get a number each.
    std::map<QString, int> seen;
    for (qsizetype i = 0; i < files.size(); ++i) {
        const File& entry = files.at(i);
        Sha256 key;
        // The zero bytes keep neighbouring fields apart; without them, path "ab" with hash "c" and
        // path "a" with hash "bc" would give the same key.
        key.add(entry.path.toUtf8() + '\0' + entry.hash.toUtf8() + '\0' + entry.sha256.toUtf8() + '\0' +
                QByteArray::number(entry.size));
        QString name = key.hex().left(kKeyDigits);
        // The first of several equal entries keeps the bare key, the second gets "-1" and the
        // third "-2", so no two share a file.
        if (const int n = seen[name]++; n > 0) {
            name += QLatin1Char('-') + QString::number(n);
        }
        names_[std::size_t(i)] = name;
    }
    // Needs the names from the loop above, since adopt finds its files through them.
    for (qsizetype i = 0; i < files.size(); ++i) {
        adopt(i, files.at(i), entryAddress(baseUrl, files.at(i).path), exactSizes);
    }
    std::vector<QByteArray> keep;
    for (qsizetype i = 0; i < files.size(); ++i) {
        if (kept_[std::size_t(i)].resumeFrom > 0) {
            keep.push_back(QFile::encodeName(names_[std::size_t(i)]));
        }
    }
    try {
        // Runs after adoption, which decides what stays. The name is compared up to its last dot,
        // so a kept entry's archive and record both survive. A failure here is logged and the run
        // goes on.
        folder_.removeTreeExcept(
            folder_.exeDir() + GameFolder::workFolderName(), [&keep](const QByteArray& name) {
                const qsizetype dot = name.lastIndexOf('.');
                return dot > 0 && std::find(keep.begin(), keep.end(), name.left(dot)) != keep.end();
            });
    } catch (const FolderError& e) {
        qCWarning(lcUpdate, "%s", e.what());
    }
}

bool PartialArchives::keptName(const QByteArray& name) {
    const qsizetype dot = name.lastIndexOf('.');
    // A name without a dot gives -1 and is refused here too. Past this test the key is a full 32
    // characters.
    if (dot < kKeyDigits || (name.mid(dot) != ".bz2" && name.mid(dot) != ".rec")) {
        return false;
    }
    const QByteArray key = name.left(kKeyDigits);
    const QByteArray rest = name.mid(kKeyDigits, dot - kKeyDigits);
    const auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
    const auto digit = [](char c) { return c >= '0' && c <= '9'; };
    // After the key comes nothing or a dash with one to seven digits: with "-1.rec" behind the
    // key, dot is 34 and rest is "-1".
    return std::all_of(key.begin(), key.end(), hex) &&
           (rest.isEmpty() || (rest.size() >= 2 && rest.size() <= 8 && rest[0] == '-' &&
                               std::all_of(rest.begin() + 1, rest.end(), digit)));
}

QString PartialArchives::archivePath(qsizetype i) const {
    return folder_.workPath(names_.at(std::size_t(i)) + QStringLiteral(".bz2"));
}

QString PartialArchives::recordPath(qsizetype i) const {
    return folder_.workPath(names_.at(std::size_t(i)) + QStringLiteral(".rec"));
}

qint64 PartialArchives::keptBytes() const {
    qint64 sum = 0;
    for (const HttpResume& kept : kept_) {
        // Each share is one byte less than the archive on disk, as adopt sets it: 1000 bytes count
        // as 999.
        sum += kept.resumeFrom;
    }
    return sum;
}

void PartialArchives::adopt(qsizetype i, const File& entry, const QByteArray& url, bool exactSizes) {
    const std::optional<QByteArray> bytes = folder_.readSmallFile(recordPath(i), kMostRecordBytes);
    Record record;
    if (!bytes || !decode(*bytes, record)) {
        return;
    }
    // The address is not part of the key, so a record made for another server carries the same
    // name and is told apart only here.
    if (record.path != entry.path || record.hash != entry.hash || record.sha256 != entry.sha256 ||
        record.size != entry.size || record.url != url) {
        return;
    }
    std::optional<struct stat> archive;
    try {
        archive = folder_.statOf(archivePath(i));
    } catch (const FolderError&) {
        return;
    }
    // Never past what the archive can be: a signed size is its exact length.
    if (!archive || !S_ISREG(archive->st_mode) || archive->st_size < 2 ||
        (exactSizes && archive->st_size > entry.size)) {
        // One byte is given back below, so an archive under 2 bytes would leave nothing to resume.
        // With exactSizes and an entry size of 1000, an archive of 1000 bytes is accepted and one
        // of 1001 is not.
        return;
    }
    // Resuming one byte early leaves something to ask for even when the archive is complete: 1000
    // bytes resume from 999, whereas an HTTP range starting at 1000 could not be satisfied.
    kept_[std::size_t(i)] = HttpResume{qint64(archive->st_size) - 1, record.validator};
    // Tells note that this validator is already on disk, so an unchanged answer writes nothing.
    recorded_[std::size_t(i)] = record.validator;
    qCInfo(lcUpdate, "continuing %s from byte %lld", qPrintable(entry.path),
           static_cast<long long>(archive->st_size - 1));
}

void PartialArchives::note(qsizetype i, const QByteArray& url, const HttpAnswer& answer) {
    const File& entry = files_.at(i);
    QByteArray& recorded = recorded_[std::size_t(i)];
    // An unknown total (below 0) counts as worth keeping. A validator with control characters does
    // not, as decode would refuse its record.
    const bool worth = !answer.validator.isEmpty() && plainBytes(answer.validator) &&
                       (answer.total < 0 || answer.total >= kWorthKeeping);
    try {
        if (worth && recorded != answer.validator) {
            folder_.writeWhole(
                recordPath(i),
                encode(Record{entry.path, entry.hash, entry.sha256, entry.size, url, answer.validator}),
                std::nullopt, false);
            // Set only after the write has succeeded, so after a failure the next answer tries
            // again.
            recorded = answer.validator;
        } else if (!worth && !recorded.isEmpty()) {
            // The old record must go, or the next run could pair its validator with bytes from a
            // different answer.
            folder_.remove(recordPath(i));
            recorded.clear();
        }
    } catch (const FolderError& e) {
        qCWarning(lcUpdate, "the download of %s cannot be kept for later: %s", qPrintable(entry.path),
                  e.what());
    }
}

QByteArray PartialArchives::encode(const Record& record) {
    return QByteArray(kFirstLine) + '\n' + field("path", record.path.toUtf8()) +
           field("hash", record.hash.toUtf8()) + field("sha256", record.sha256.toUtf8()) +
           field("size", QByteArray::number(record.size)) + field("url", record.url) +
           field("validator", record.validator);
}

bool PartialArchives::decode(const QByteArray& bytes, Record& record) {
    const QList<QByteArray> lines = bytes.split('\n');
    // The order must match encode, because each line is checked against the key at its own
    // position.
    static const char* const keys[] = {"path", "hash", "sha256", "size", "url", "validator"};
    constexpr qsizetype kLines = 1 + qsizetype(std::size(keys)) + 1;  // and the empty one after the last
    // Six fields make eight pieces: the first line, the fields, and the empty piece after the
    // final '\n'.
    if (lines.size() != kLines || lines[0] != kFirstLine || !lines.last().isEmpty()) {
        return false;
    }
    QByteArray values[std::size(keys)];
    for (std::size_t k = 0; k < std::size(keys); ++k) {
        const QByteArray& line = lines[qsizetype(k) + 1];
        const QByteArray key(keys[k]);
        if (!line.startsWith(key + ' ')) {
            return false;
        }
        values[k] = QByteArray::fromPercentEncoding(line.mid(key.size() + 1));
    }
    bool ok = false;
    record.path = QString::fromUtf8(values[0]);
    record.hash = QString::fromUtf8(values[1]);
    record.sha256 = QString::fromUtf8(values[2]);
    record.size = values[3].toLongLong(&ok);
    record.url = values[4];
    record.validator = values[5];
    // The record is filled in even when this is false, so the caller must then discard it. An
    // empty sha256 is allowed, an empty validator is not.
    return ok && !record.validator.isEmpty() && plainBytes(record.validator);
}

}  // namespace korvalen
