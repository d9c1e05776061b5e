// The one routine through which every byte from the server arrives.
//
// Thread contract: called on the update thread only, with the run that owns the client.
#pragma once

#include <QByteArray>
#include <QIODevice>
#include <QString>

#include <chrono>
#include <functional>

#include "platform/HttpClient.h"
#include "platform/HttpRetry.h"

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
    // Waits before another attempt; returns false at once when the run is asked to stop meanwhile.
    virtual bool pauseBeforeRetry(std::chrono::milliseconds pause) = 0;
};

struct FetchOptions {
    // The largest the whole body may be; negative: any. A longer body is a failed download.
    qint64 bodyLimit = -1;
    // The target already holds resume.resumeFrom bytes of an answer that came with its validator:
    // the first request asks for the rest.
    HttpResume resume;
    // Called at every answer (HttpClient::Options::answered), after a body from the start has found
    // the target emptied.
    std::function<void(const HttpAnswer&)> answered;
};

// GET address into target. True when the body arrived (target back at its start) or a redirect
// was answered (target untouched). A failure that passes (HttpRetry.h) is tried again, as often as
// the client's settings say, after a growing pause and on a fresh client, continuing the body
// where the server offers ranges and else from its start. False once a failure is final or the
// retries are spent: the player has been told through the message box unless the run is stopping
// or the target could not be written (a full disk is no failed download), and the run has a fresh
// client. An error that is not the request's own (one thrown by a work handler or by answered)
// passes through unchanged.
bool fetchToStream(WebClientHost& run, const QByteArray& address, QIODevice& target,
                   const QString& displayName, const FetchOptions& options);
inline bool fetchToStream(WebClientHost& run, const QByteArray& address, QIODevice& target,
                          const QString& displayName, qint64 bodyLimit = -1) {
    FetchOptions options;
    options.bodyLimit = bodyLimit;
    return fetchToStream(run, address, target, displayName, options);
}

// The run's one message box for a download that failed: "Could not download file " + displayName,
// unless the run is stopping or the application shutting down.
void reportFailedDownload(WebClientHost& run, const QString& displayName);

// Drops what target holds, for a body from its start: a memory buffer, a file (BoundedFile's
// digests restart too). False when it cannot.
bool emptyTarget(QIODevice& target);

}  // namespace korvalen
