// The update manifest files.xml: its document read by position, the File records of the work
// list, and the server addresses and local paths made from an entry.
//
// Thread contract: everything here is free of shared state and may be used from any thread.
#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QtGlobal>

#include <optional>
#include <stdexcept>

// fileMd5Hex, the local counterpart of an entry's hash, is the digest module's.
#include "platform/Digest.h"

namespace korvalen {

// A patch that makes an entry's file out of an older version of it, from a child element
// <patch from="…" size="…" sha256="…"/> of the entry. The patch file lies on the server beside the
// entry's archive (patchAddress).
struct EntryPatch {
    QString from;     // MD5 of the old file, 32 upper-case hexadecimal digits, as "hash" is written
    qint64 size = 0;  // the patch file's bytes
    QString sha256;   // SHA-256 of the patch file, 64 lower-case hexadecimal digits
};

// One manifest entry, in the work list's order.
struct File {
    bool once = false;
    bool critical = false;
    QString path;  // folders separated by backslashes, as the manifest writes it
    QString hash;  // MD5 of the unpacked file, 32 upper-case hexadecimal digits
    qint64 size = 0;
    // SHA-256 of the unpacked file, 64 lower-case hexadecimal digits, from the optional attribute
    // "sha256"; empty when the element has none (publications made before it existed).
    QString sha256{};
    // SHA-256 of the archive as the server holds it, in the same form, from the optional attribute
    // "archive-sha256": what arrives is checked against it before any decoder reads a byte of it.
    QString archiveSha256{};
    // The entry's patches in document order. Readers that know nothing of patches ignore these
    // elements, as they ignore anything inside an entry; a patch element that lacks one of its
    // three attributes or has one out of form is ignored here too, so the entry reads the same.
    QList<EntryPatch> patches{};
};

using WorkList = QList<File>;

// Any way in which the manifest cannot be used; the message names what is wrong and where.
class ManifestError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct ManifestAttribute {
    QString name;  // local name; a lookup takes the first attribute of that local name
    QString value;
};

// A direct child of the root. Blank text between elements is no child; any other text, a CDATA
// section, a comment, a processing instruction or an unresolved entity reference is one, named as a
// DOM names it ("#text", "#cdata-section", "#comment", "#processing-instruction",
// "#entity-reference"), and makes the positions that reach it fail.
struct ManifestChild {
    bool isElement = false;
    QString localName;
    QList<ManifestAttribute> attributes;
    qint64 line = 0;  // where the reader stood after the node: the end of an element's start tag
    qint64 column = 0;
    // The attributes of each direct child element named "patch", in document order.
    QList<QList<ManifestAttribute>> patchElements;
};

}  // namespace korvalen

// These hold only plain values and Qt's implicitly shared handles, so lists of them may grow and
// shrink by moving memory.
Q_DECLARE_TYPEINFO(korvalen::EntryPatch, Q_RELOCATABLE_TYPE);
Q_DECLARE_TYPEINFO(korvalen::File, Q_RELOCATABLE_TYPE);
Q_DECLARE_TYPEINFO(korvalen::ManifestAttribute, Q_RELOCATABLE_TYPE);
Q_DECLARE_TYPEINFO(korvalen::ManifestChild, Q_RELOCATABLE_TYPE);

namespace korvalen {

// The parsed document: the root's direct children by position, as a DOM would give them.
class ManifestDocument {
public:
    // Throws ManifestError when the bytes are not a well-formed XML document. The encoding comes
    // from a byte-order mark or the XML declaration (any the ICU-backed converter knows), else UTF-8.
    static ManifestDocument parse(const QByteArray& bytes);

    qsizetype childCount() const { return children_.size(); }

    // The header's "timestamp": 1 to 16 hexadecimal digits whose 8 bytes read as a finite double.
    // Throws ManifestError.
    quint64 timestamp() const;

    // The second child when its local name is "self". Throws ManifestError on a bad attribute.
    std::optional<File> selfEntry() const;

    // Entries from position first to the end, in document order. Throws ManifestError.
    WorkList entries(qsizetype first) const;

    using Attribute = ManifestAttribute;
    using Child = ManifestChild;
    const Child& child(qsizetype position) const { return children_.at(position); }

private:
    const Child& element(qsizetype position) const;
    File entryAt(qsizetype position) const;

    QList<Child> children_;
};

// The manifest's timestamps are compared as the doubles their 8 bytes spell; a NaN is never greater.
bool timestampGreater(quint64 a, quint64 b);

// Server addresses. The path's characters that an address may not carry (blanks, controls,
// non-ASCII as UTF-8, "%", "#", "?") are percent-encoded; baseUrl is taken as it is.
QByteArray manifestAddress(const QString& baseUrl);
QByteArray signatureAddress(const QString& baseUrl);                   // baseUrl + "files.xml.sig"
QByteArray entryAddress(const QString& baseUrl, const QString& path);  // "\" -> "/", + ".bz2"
QByteArray selfAddress(const QString& baseUrl, const QString& path);   // path unchanged, + ".bz2"
// The patch of the entry at path from the version whose MD5 is from: beside the entry's archive,
// "\" -> "/", + "." + from + ".zst". No entry's archive has such a name: theirs end in ".bz2".
QByteArray patchAddress(const QString& baseUrl, const QString& path, const QString& from);
// The same name below a publication's folder, with "/" between folders.
QString patchName(const QString& path, const QString& from);
QByteArray escapeAddressPath(const QString& path);

// A folder as exeDir: with its trailing "/", added when it has none.
QString withTrailingSlash(QString folder);

// Local paths below exeDir (which ends in "/"); the manifest's "\" become "/".
QString localPath(const QString& exeDir, const QString& path);
// + ".bz2". A name a game file may have: the run itself downloads into its work folder instead
// (GameFolder.h), so that it never takes such a file for its own.
QString archivePath(const QString& exeDir, const QString& path);
QString backupPath(const QString& exeDir, const QString& path);    // exeDir + "backup/" + path
QString newBuildPath(const QString& exeDir, const QString& path);  // + ".new"

// The file-name part of a manifest path: after its last "\", "/" or ":".
QString fileNamePart(const QString& path);

// True when path would lead outside the launcher's folder: rooted ("\", "/" or a drive) or with a
// ".." part in either separator form.
bool leavesFolder(const QString& path);

}  // namespace korvalen
