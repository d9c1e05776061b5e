// What a build with the operator's key (RunEnvironment::manifestKey) demands of a manifest before
// the run acts on any of it: files.xml.sig beside files.xml, the Ed25519 signature of exactly the
// bytes that arrived; a SHA-256 for the self element and every entry, so that every byte the run
// keeps or runs is bound to the key by a collision-resistant hash; and a timestamp no lower than
// that of the last completed update, so that an old signed manifest cannot be replayed to bring
// back files the operator has replaced. A build without a key asks none of this.
//
// Thread contract: on the update thread, with the run that owns the client.
#pragma once

#include <QByteArray>
#include <QString>
#include <QtGlobal>

#include <optional>

#include "update/FetchToStream.h"
#include "update/Manifest.h"

namespace korvalen {

// Fetches baseUrl + "files.xml.sig" (64 bytes at most) and checks it as key's signature over
// manifest. True when it holds. False when it is missing, is not 64 bytes, or is not key's
// signature of these bytes; the player has then been told by the message box naming
// files.xml.sig, as for a manifest that could not be downloaded (unless the run is stopping).
bool manifestSignatureHolds(WebClientHost& run, const QString& baseUrl, const QByteArray& manifest,
                            const QByteArray& key);

// Whether the archive of file (what is named in logs) may be fetched at all: a build with a key
// takes only an archive whose own SHA-256 the signed manifest names ("archive-sha256"), so that no
// decoder ever reads a byte the operator did not sign. Logs why not.
bool archiveDigestNamed(const File& file, bool keyed, const char* what);

// Whether the SHA-256 of the archive that arrived (hashed as its bytes came) is the one the
// manifest names; true when it names none. Logs a difference.
bool archiveMatches(const File& file, const QString& arrivedSha256, const char* what);

// Throws ManifestError when a signed manifest's timestamp is lower than stored (as the run
// compares timestamps; an equal one is the manifest already in place), or when self or an entry
// has no SHA-256 in the manifest's form.
void checkSignedManifest(quint64 timestamp, quint64 stored, const std::optional<File>& self,
                         const WorkList& entries);

}  // namespace korvalen
