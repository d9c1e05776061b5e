#include "FetchToStream.h"

#include <QBuffer>
#include <QCoreApplication>

#include "update/BoundedFile.h"
#include "update/UpdateLog.h"

namespace korvalen {

bool emptyTarget(QIODevice& target) {
    if (auto* file = dynamic_cast<BoundedFile*>(&target)) {
        return file->restart();
    }
    if (auto* buffer = dynamic_cast<QBuffer*>(&target)) {
        buffer->buffer().clear();
        return buffer->seek(0);
    }
    if (auto* file = dynamic_cast<QFileDevice*>(&target)) {
        return file->resize(0) && file->seek(0);
    }
    return target.size() == 0;
}

bool fetchToStream(WebClientHost& run, const QByteArray& address, QIODevice& target,
                   const QString& displayName, const FetchOptions& options) {
    HttpClient::Options request;
    request.bodyLimit = options.bodyLimit;
    request.resume = options.resume;
    // What the bytes in the target came with, should the next attempt continue them.
    QByteArray validator = options.resume.validator;
    request.answered = [&](const HttpAnswer& answer) {
        if (answer.bodyStart == 0 && target.size() > 0 && !emptyTarget(target)) {
            HttpFailure cannotWrite;
            cannotWrite.targetFailed = true;
            throw HttpError("GET " + address.toStdString() + ": cannot drop what an earlier answer left",
                            cannotWrite);
        }
        validator = answer.validator;
        if (options.answered) {
            options.answered(answer);
        }
    };
    HttpFailure failure;
    for (int retry = 0;;) {
        try {
            if (run.webClient().get(address, target, request) == HttpClient::Result::Body) {
                target.seek(0);
            }
            return true;
        } catch (const HttpError& e) {
            // Anything else (a hand-over that failed inside a work handler) is the run's own error and
            // ends the run, not a failed download.
            qCWarning(lcUpdate, "%s", e.what());
            failure = e.failure();
        }
        // A broken connection must not carry over into the next request.
        run.replaceWebClient();
        if (run.stopRequested()) {
            break;
        }
        if (failure.rangeRefused && request.resume.resumeFrom > 0) {
            // The server will not continue these bytes: from the start, at once, and only once.
            request.resume = {};
            validator.clear();
            continue;
        }
        const HttpSettings& settings = run.webClient().settings();
        if (!isTransient(failure) || retry >= settings.retries) {
            break;
        }
        ++retry;
        const std::chrono::milliseconds pause = retryPause(retry, failure, settings.retrySecond);
        qCInfo(lcUpdate, "trying %s again in %lld ms (%d of %d)", address.constData(),
               static_cast<long long>(pause.count()), retry, settings.retries);
        if (!run.pauseBeforeRetry(pause)) {
            break;
        }
        const qint64 held = target.size();
        request.resume = held > 0 && !validator.isEmpty() ? HttpResume{held, validator} : HttpResume{};
    }
    if (!failure.targetFailed) {
        reportFailedDownload(run, displayName);
    }
    return false;
}

void reportFailedDownload(WebClientHost& run, const QString& displayName) {
    if (!run.stopRequested() && !QCoreApplication::closingDown()) {
        run.showDownloadError(QStringLiteral("Could not download file ") + displayName,
                              QStringLiteral("Error"));
    }
}

}  // namespace korvalen
