// The one routine through which every byte from the server arrives.
//
// Thread contract: called on the update thread only, with the run that owns the client.
#pragma once

#include <QByteArray>
#include <QIODevice>
#include <QString>

#include "platform/HttpClient.h"

namespace korvalen {

// What fetchToStream needs of the run that calls it.
class WebClientHost {
public:
    virtual ~WebClientHost() = default;
    virtual HttpClient& webClient() = 0;
    // Puts a fresh client, set up like the first one, in the old one's place.
    virtual void replaceWebClient() = 0;
    virtual bool stopRequested() const = 0;
    // Shows the run's one message box and returns once it has been closed.
    virtual void showDownloadError(const QString& text, const QString& caption) = 0;
};

// GET address into target. True when the body arrived (target back at its start) or a redirect
// was answered (target untouched). False after any failure: the player has been told through the
// message box unless the run is stopping, and the run has a fresh client. No retry. An error that
// is not the request's own (one thrown by a work handler) passes through unchanged. A body longer
// than bodyLimit (when not negative) is a failed download.
bool fetchToStream(WebClientHost& run, const QByteArray& address, QIODevice& target,
                   const QString& displayName, qint64 bodyLimit = -1);

// The run's one message box for a download that failed: "Could not download file " + displayName,
// unless the run is stopping or the application shutting down.
void reportFailedDownload(WebClientHost& run, const QString& displayName);

}  // namespace korvalen
