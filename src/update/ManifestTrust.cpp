/*
 * Decides whether a manifest and the archives it names may be used. The detached signature is
 * checked over the raw bytes, the timestamp and file hashes over the parsed values, and an archive
 * twice: its named digest before the fetch, its computed digest afterwards. The signature and
 * archive checks log the reason for a refusal and return false, while checkSignedManifest throws
 * ManifestError for its caller to handle. No state is kept between calls.
 */
#include "update/ManifestTrust.h"

#include <QBuffer>

#include <algorithm>
#include <string>

#include "platform/Signature.h"
#include "update/UpdateLog.h"

namespace korvalen {

namespace {

const QString kSignatureName = QStringLiteral("files.xml.sig");

// Gives bare digits without prefix or leading zeros: 255 becomes "ff".
std::string hexOf(quint64 value) {
    return QByteArray::number(value, 16).toStdString();
}

// 64 lower-case hexadecimal digits, as the publisher writes "sha256" and the run computes it.
bool isSha256Hex(const QString& text) {
    // The length has to be tested as well, because all_of accepts an empty string.
    return text.size() == 64 && std::all_of(text.begin(), text.end(), [](QChar c) {
               const char16_t u = c.unicode();
               return (u >= u'0' && u <= u'9') || (u >= u'a' && u <= u'f');
           });
}

void requireSha256(const File& file, const char* what) {
    if (isSha256Hex(file.sha256)) {
        return;
    }
    const char* why =
        file.sha256.isEmpty() ? "no sha256" : "a sha256 that is not 64 lower-case hexadecimal digits";
    throw ManifestError("manifest: the signed manifest gives " + std::string(what) + ' ' +
                        file.path.toStdString() + ' ' + why);
}

}  // namespace

bool archiveDigestNamed(const File& file, bool keyed, const char* what) {
    // Without a key the entry passes whatever it says, even with a malformed digest.
    if (!keyed || isSha256Hex(file.archiveSha256)) {
        return true;
    }
    qCWarning(lcUpdate, "refusing %s %s: the signed manifest gives %s", what, qPrintable(file.path),
              file.archiveSha256.isEmpty()
                  ? "no archive-sha256"
                  : "an archive-sha256 that is not 64 lower-case hexadecimal digits");
    return false;
}

bool archiveMatches(const File& file, const QString& arrivedSha256, const char* what) {
    // An absent digest passes here, so a keyed build has to ask archiveDigestNamed first. The
    // comparison is exact: arrivedSha256 in upper case would not match.
    if (file.archiveSha256.isEmpty() || arrivedSha256 == file.archiveSha256) {
        return true;
    }
    qCWarning(lcUpdate, "refusing %s %s: the archive that arrived has the SHA-256 %s, the manifest names %s",
              what, qPrintable(file.path), qPrintable(arrivedSha256), qPrintable(file.archiveSha256));
    return false;
}

bool manifestSignatureHolds(WebClientHost& run, const QString& baseUrl, const QByteArray& manifest,
                            const QByteArray& key) {
    QBuffer signature;
    signature.open(QIODevice::ReadWrite);
    // A longer body is no signature, and is broken off as soon as it says so.
    if (!fetchToStream(run, signatureAddress(baseUrl), signature, kSignatureName,
                       static_cast<qint64>(kEd25519SignatureBytes))) {
        return false;
    }
    const QByteArray& bytes = signature.data();
    if (ed25519Verify(key, manifest, bytes)) {
        return true;
    }
    // The signature has already been refused; the length only picks the log text. A body of 10
    // bytes gets the first message, one of 64 the second.
    if (static_cast<std::size_t>(bytes.size()) != kEd25519SignatureBytes) {
        qCWarning(lcUpdate, "refusing files.xml: files.xml.sig holds %lld bytes, not a signature of %zu",
                  static_cast<long long>(bytes.size()), kEd25519SignatureBytes);
    } else {
        qCWarning(lcUpdate, "refusing files.xml: files.xml.sig is not the operator's signature of it");
    }
    reportFailedDownload(run, kSignatureName);
    return false;
}

void checkSignedManifest(quint64 timestamp, quint64 stored, const std::optional<File>& self,
                         const WorkList& entries) {
    // Strictly greater, so a timestamp equal to the stored one passes.
    if (timestampGreater(stored, timestamp)) {
        throw ManifestError("manifest: the signed manifest's timestamp " + hexOf(timestamp) +
                            " is older than that of the last update, " + hexOf(stored));
    }
    if (self) {
        requireSha256(*self, "the launcher's build");
    }
    for (const File& entry : entries) {
        requireSha256(entry, "the file");
    }
}

}  // namespace korvalen
