#include "HttpRetry.h"

#include <curl/curl.h>

#include <algorithm>

namespace korvalen {

namespace {

// A server's Retry-After is honoured up to this many seconds; a longer one would hold the run for
// longer than a player waits.
constexpr qint64 kMostRetryAfter = 30;

// The connection went, or never came: another one may well do.
bool connectionFailed(int code) {
    switch (code) {
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_CONNECT:
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_GOT_NOTHING:
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
        case CURLE_HTTP2:
        case CURLE_HTTP2_STREAM:
            return true;
        default:
            return false;
    }
}

}  // namespace

bool isTransient(const HttpFailure& failure) {
    if (failure.targetFailed) {
        return false;
    }
    if (failure.curlCode != CURLE_OK) {
        return connectionFailed(failure.curlCode) || failure.curlCode == CURLE_PARTIAL_FILE ||
               failure.curlCode == CURLE_OPERATION_TIMEDOUT;
    }
    switch (failure.status) {
        case 408:
        case 429:
        case 500:
        case 502:
        case 503:
        case 504:
            return true;
        default:
            return false;
    }
}

bool isRefusal(const HttpFailure& failure) {
    if (failure.targetFailed) {
        return false;
    }
    if (failure.curlCode == CURLE_OK) {
        return failure.status == 429 || failure.status == 503;
    }
    return connectionFailed(failure.curlCode) && failure.curlCode != CURLE_COULDNT_RESOLVE_HOST &&
           failure.curlCode != CURLE_COULDNT_RESOLVE_PROXY && !failure.bodyArrived;
}

std::chrono::milliseconds retryPause(int retry, const HttpFailure& failure,
                                     std::chrono::milliseconds second) {
    // The link failed, not the server: what came is continued at once, and nothing that waits for
    // this file waits a second more.
    if (retry == 1 && failure.bodyArrived && failure.curlCode != CURLE_OK && failure.retryAfterSeconds <= 0) {
        return std::chrono::milliseconds(0);
    }
    const int doublings = std::clamp(retry - 1, 0, 16);
    const qint64 seconds = std::max<qint64>(
        qint64(1) << doublings, std::clamp<qint64>(failure.retryAfterSeconds, 0, kMostRetryAfter));
    return second * seconds;
}

}  // namespace korvalen
