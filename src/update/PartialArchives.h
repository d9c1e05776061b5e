// The archives of a run's downloads, named after their entries, and what outlives the run of them.
//
// A download that does not end in a placed file (the run killed, stopped, or ended by a failure)
// leaves its archive in the work folder beside a record of what it is: the entry's path, hash,
// SHA-256 and size, the address, and the validator of the answer its bytes came with (a strong
// ETag or a Last-Modified date, HttpRetry.h). The next run that needs the same entry continues it
// from there with Range and If-Range; a server whose file changed answers with the whole new one.
// The unpacked file is checked against the manifest's digests as every file is, so a mix of two
// versions is never placed.
//
// Only what can be continued is recorded: an answer with a validator from a server that offers
// ranges, of a body large enough to be worth it. Every other file in the work folder goes when a
// run starts and when it ends (keptName() tells which may stay), and a kept archive of an entry
// that is not in the run's work list goes once the list is known, so nothing grows from run to
// run beyond what one update downloads.
//
// Thread contract: built and asked on the update thread; note() and forget() may come from the
// thread that runs the downloads (the same one) while the extractor thread removes records of
// placed files through the names it was given.
#pragma once

#include <QByteArray>
#include <QString>
#include <QtGlobal>

#include <vector>

#include "platform/HttpRetry.h"
#include "update/GameFolder.h"
#include "update/Manifest.h"

namespace korvalen {

class PartialArchives {
public:
    // Bodies shorter than this are fetched again whole rather than recorded.
    static constexpr qint64 kWorthKeeping = 32 * 1024;

    // Names every entry's archive and record, and adopts what an earlier run kept of them: a kept
    // archive of an entry of files (same path, hash, SHA-256 and size), with a record that reads
    // and names the same address; with exactSizes (a signed manifest) no longer than the entry's
    // size. Everything else kept is removed.
    PartialArchives(const GameFolder& folder, const WorkList& files, const QString& baseUrl, bool exactSizes);

    // Whether name is one that a kept archive or record may have; every other file in the work
    // folder is a leftover.
    static bool keptName(const QByteArray& name);

    QString archivePath(qsizetype i) const;
    QString recordPath(qsizetype i) const;

    // What an earlier run kept of entry i: how far its archive came and what it came with. The
    // archive is cut back by one byte at adoption, so that a request for the rest always gets a
    // body (of one byte when the archive was complete) and proves the validator still holds.
    const HttpResume& kept(qsizetype i) const { return kept_.at(std::size_t(i)); }
    qint64 keptBytes() const;

    // The answer that entry i's archive now holds the body of (from bodyStart on): recorded when
    // it can be continued, the record removed otherwise. A record that cannot be written is only
    // reported: the download goes on.
    void note(qsizetype i, const QByteArray& url, const HttpAnswer& answer);

private:
    struct Record {
        QString path;
        QString hash;
        QString sha256;
        qint64 size = 0;
        QByteArray url;
        QByteArray validator;
    };
    static QByteArray encode(const Record& record);
    static bool decode(const QByteArray& bytes, Record& record);
    void adopt(qsizetype i, const File& entry, const QByteArray& url, bool exactSizes);

    const GameFolder& folder_;
    const WorkList& files_;
    QString baseUrl_;
    std::vector<QString> names_;  // per entry, without extension
    std::vector<HttpResume> kept_;
    std::vector<QByteArray> recorded_;  // the validator of the record on disk, per entry
};

}  // namespace korvalen
