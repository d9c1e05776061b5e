#include "PublishState.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>
#include <QStringList>

#include <algorithm>
#include <stdexcept>

namespace korvalen {

namespace {

constexpr int kFormat = 1;

bool isHex(const QString& s, qsizetype length) {
    return s.size() == length && std::all_of(s.begin(), s.end(), [](QChar c) {
               return c.isDigit() || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F');
           });
}

}  // namespace

std::optional<PublishState> PublishState::read(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return std::nullopt;
    }
    const QJsonDocument document = QJsonDocument::fromJson(file.readAll());
    const QJsonObject root = document.object();
    if (root.value(QStringLiteral("format")).toInt() != kFormat ||
        !root.value(QStringLiteral("archives")).isArray()) {
        return std::nullopt;
    }
    PublishState state;
    for (const QJsonValue& value : root.value(QStringLiteral("archives")).toArray()) {
        const QJsonObject o = value.toObject();
        ArchiveRecord r;
        const QString archive = o.value(QStringLiteral("path")).toString();
        r.size = o.value(QStringLiteral("size")).toInteger(-1);
        r.sha256 = o.value(QStringLiteral("sha256")).toString();
        r.sourceSize = o.value(QStringLiteral("sourceSize")).toInteger(-1);
        r.sourceMd5 = o.value(QStringLiteral("sourceMd5")).toString();
        r.sourceSha256 = o.value(QStringLiteral("sourceSha256")).toString();
        if (archive.isEmpty() || r.size < 0 || r.sourceSize < 0 || !isHex(r.sha256, 64) ||
            !isHex(r.sourceMd5, 32) || !isHex(r.sourceSha256, 64)) {
            return std::nullopt;
        }
        state.archives.insert(archive, r);
    }
    return state;
}

void PublishState::write(const QString& path) const {
    QStringList paths = archives.keys();
    paths.sort();  // the same set writes the same file
    QJsonArray list;
    for (const QString& archive : paths) {
        const ArchiveRecord& r = archives[archive];
        list.append(QJsonObject{{QStringLiteral("path"), archive},
                                {QStringLiteral("size"), r.size},
                                {QStringLiteral("sha256"), r.sha256},
                                {QStringLiteral("sourceSize"), r.sourceSize},
                                {QStringLiteral("sourceMd5"), r.sourceMd5},
                                {QStringLiteral("sourceSha256"), r.sourceSha256}});
    }
    const QByteArray bytes =
        QJsonDocument(QJsonObject{{QStringLiteral("format"), kFormat}, {QStringLiteral("archives"), list}})
            .toJson(QJsonDocument::Indented);
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit()) {
        throw std::runtime_error(path.toStdString() + ": cannot write: " + file.errorString().toStdString());
    }
}

}  // namespace korvalen
