#include "FetchToStream.h"

#include <QCoreApplication>

#include "update/UpdateLog.h"

namespace korvalen {

bool fetchToStream(WebClientHost& run, const QByteArray& address, QIODevice& target,
                   const QString& displayName, qint64 bodyLimit) {
    try {
        if (run.webClient().get(address, target, bodyLimit) == HttpClient::Result::Body) {
            target.seek(0);
        }
        return true;
    } catch (const HttpError& e) {
        // Anything else (a hand-over that failed inside a work handler) is the run's own error and
        // ends the run, not a failed download.
        qCWarning(lcUpdate, "%s", e.what());
    }
    reportFailedDownload(run, displayName);
    // A broken connection must not carry over into the next request.
    run.replaceWebClient();
    return false;
}

void reportFailedDownload(WebClientHost& run, const QString& displayName) {
    if (!run.stopRequested() && !QCoreApplication::closingDown()) {
        run.showDownloadError(QStringLiteral("Could not download file ") + displayName,
                              QStringLiteral("Error"));
    }
}

}  // namespace korvalen
