/*
 * Runs blocking GET requests over one reused libcurl easy handle and streams each accepted body
 * into the caller's QIODevice. The constructor sets what stays the same between requests, and
 * get() then puts a Request on its own stack and hands its address to both callbacks. The status
 * is judged once per request, at the first body bytes or, when none came, after the transfer. The
 * callbacks only note in the Request why they stopped; get() turns those notes into exceptions
 * once curl_easy_perform has returned.
 */
#include "HttpClient.h"

#include "CurlEasySetup.h"
#include "HttpRetry.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <exception>

namespace korvalen {

namespace {
using Clock = std::chrono::steady_clock;
// A redirect's or an error's body is read aside only this far: a hostile server could send one
// without end, and nothing in it is used.
constexpr qint64 kDroppedBodyLimit = 64 * 1024;
}  // namespace

CurlGlobal::CurlGlobal() {
    curl_global_init(CURL_GLOBAL_DEFAULT);
}
CurlGlobal::~CurlGlobal() {
    curl_global_cleanup();
}

// Frees OpenSSL's state for the calling thread only, so it has to run on the thread that is
// finishing with TLS.
void releaseThreadTlsState() {
    OPENSSL_thread_stop();
}

void HttpClient::CurlDeleter::operator()(void* handle) const {
    curl_easy_cleanup(static_cast<CURL*>(handle));
}

struct HttpClient::Request {
    HttpClient& client;
    QIODevice& target;
    const Options& options;
    bool decided = false;  // whether the status has been looked at for this response
    bool keepBody = false;
    bool writeFailed = false;
    bool droppedBodyCut = false;
    bool rangeRefused = false;  // a 206 of other bytes than those asked for
    qint64 dropped = 0;
    HttpAnswer answer{};
    std::string overLimit{};  // why the body was refused
    // What a handler or the cancel check threw inside one of libcurl's callbacks: nothing may
    // unwind through its C frames, so the callback aborts the transfer and get() rethrows this.
    std::exception_ptr error = nullptr;
    // Bytes written to the target by this request, without the bodyStart bytes that precede them
    // in a resumed file.
    qint64 count = 0;
    // Starts at -1, not 0, so that an empty body still gets one work(0) at the end.
    qint64 reported = -1;
    Clock::time_point lastReport{};

    void beginBody() {
        CURL* curl = static_cast<CURL*>(client.handle());
        long status = 0;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
        decided = true;
        keepBody = status >= 200 && status < 300;
        if (!keepBody) {
            return;
        }
        overLimit = readAnswer(curl, options.resume, answer);
        if (!overLimit.empty()) {
            rangeRefused = true;
            return;
        }
        // The limit applies to the whole file, not to this answer: with 600 bytes already held and
        // 400 announced, whole is 1000, and a limit of 900 refuses it before a byte is written. An
        // unannounced length gives -1, which passes here and leaves the limit to the counting in
        // onWrite.
        const qint64 whole = answer.length >= 0 ? answer.bodyStart + answer.length : -1;
        if (options.bodyLimit >= 0 && whole > options.bodyLimit) {
            overLimit = "the server announces " + std::to_string(whole) + " bytes, more than the limit of " +
                        std::to_string(options.bodyLimit);
            return;
        }
        if (options.answered) {
            options.answered(answer);
        }
        // An unknown length reaches the handler as 0, just as an empty body does.
        if (client.handlers_.begin) {
            client.handlers_.begin(answer.length > 0 ? answer.length : 0);
        }
    }

    void report(bool last) {
        if (!keepBody || !client.handlers_.work || count == reported) {
            return;
        }
        const Clock::time_point now = Clock::now();
        if (last || now - lastReport >= client.settings_.workEventInterval) {
            lastReport = now;
            reported = count;
            client.handlers_.work(count);
        }
    }
};

HttpClient::HttpClient(HttpSettings settings)
    : curl_(curl_easy_init()), settings_(std::move(settings)), errorBuffer_(CURL_ERROR_SIZE + 1, '\0') {
    CURL* curl = static_cast<CURL*>(handle());
    if (curl == nullptr) {
        throw HttpError("cannot create an HTTP client");
    }
    setUpEasyHandle(curl, settings_, errorBuffer_.data());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &HttpClient::onWrite);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &HttpClient::onProgress);
    // libcurl leaves the progress callback uncalled by default, and without it a cancel would go
    // unnoticed.
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
}

HttpClient::~HttpClient() = default;

size_t HttpClient::onWrite(char* data, size_t size, size_t count, void* opaque) {
    auto* request = static_cast<Request*>(opaque);
    const size_t bytes = size * count;
    try {
        if (!request->decided) {
            request->beginBody();
        }
        if (!request->overLimit.empty()) {
            return CURL_WRITEFUNC_ERROR;
        }
        if (!request->keepBody) {
            // A redirect's or an error's body is read aside and dropped.
            request->dropped += static_cast<qint64>(bytes);
            request->droppedBodyCut = request->dropped > kDroppedBodyLimit;
            return request->droppedBodyCut ? CURL_WRITEFUNC_ERROR : bytes;
        }
        const qint64 length = static_cast<qint64>(bytes);
        const qint64 limit = request->options.bodyLimit;
        // What still fits under the limit: with a limit of 1000, bodyStart 600 and count 300, a
        // chunk of 250 has room for 100. Those 100 are written, then the transfer is refused, so
        // the body never takes the file past the limit.
        const qint64 room =
            limit < 0 ? length
                      : std::clamp<qint64>(limit - request->answer.bodyStart - request->count, 0, length);
        if (room > 0 && request->target.write(data, room) != room) {
            request->writeFailed = true;
            return CURL_WRITEFUNC_ERROR;
        }
        request->count += room;
        if (room < length) {
            request->overLimit = "the body is longer than the limit of " + std::to_string(limit) + " bytes";
            return CURL_WRITEFUNC_ERROR;
        }
        request->report(false);
        return bytes;
    } catch (...) {
        request->error = std::current_exception();
        return CURL_WRITEFUNC_ERROR;
    }
}

// libcurl calls this while no data arrives too, so a stalled transfer can still be cancelled. A
// nonzero return aborts it.
int HttpClient::onProgress(void* opaque, long long, long long, long long, long long) {
    auto* request = static_cast<Request*>(opaque);
    try {
        return request->client.cancelled_ && request->client.cancelled_() ? 1 : 0;
    } catch (...) {
        request->error = std::current_exception();
        return 1;
    }
}

HttpClient::Result HttpClient::get(const QByteArray& url, QIODevice& target, const Options& options) {
    CURL* curl = static_cast<CURL*>(handle());
    Request request{*this, target, options};
    // The size stays the same, so the buffer is not reallocated and the pointer libcurl was given
    // in the constructor remains valid. Clearing it keeps an earlier request's message out of this
    // one's error.
    errorBuffer_.assign(errorBuffer_.size(), '\0');
    curl_easy_setopt(curl, CURLOPT_URL, url.constData());
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &request);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &request);
    CurlHeaders headers;
    requestRange(curl, options.resume, headers);
    // Options persist on the handle, so the range is taken back on every way out, exceptions
    // included. Declared after headers, this guard is destroyed first, while the list still
    // exists.
    struct NoRange {
        CURL* curl;
        CurlHeaders& headers;
        ~NoRange() { requestRange(curl, HttpResume{}, headers); }
    } noRangeAfterwards{curl, headers};

    const CURLcode rc = curl_easy_perform(curl);
    // Comes before the other checks because rc would show only an aborted transfer, not what the
    // handler threw.
    if (request.error) {
        std::rethrow_exception(request.error);
    }
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    HttpFailure failure;
    // Cutting off a dropped body is this client's own doing, not a transport failure; as CURLE_OK
    // it lets the status decide below.
    failure.curlCode = rc == CURLE_WRITE_ERROR && request.droppedBodyCut ? CURLE_OK : rc;
    failure.status = status;
    failure.bodyArrived = request.keepBody && request.count > 0;
    failure.retryAfterSeconds = retryAfterSeconds(curl);
    failure.targetFailed = request.writeFailed;
    // A 416 counts as a refused range only when a resume was asked for; otherwise it is an
    // ordinary error status.
    failure.rangeRefused = request.rangeRefused || (status == 416 && options.resume.resumeFrom > 0);
    // Going over the limit also ends the transfer with a write error, so this is tested before
    // curlCode to report the real reason.
    if (!request.overLimit.empty()) {
        throw HttpError("GET " + url.toStdString() + ": " + request.overLimit, failure);
    }
    if (failure.curlCode != CURLE_OK) {
        std::string why = curl_easy_strerror(rc);
        if (request.writeFailed) {
            why = "cannot write the response: " + target.errorString().toStdString();
        } else if (errorBuffer_[0] != '\0') {
            why += ": ";
            why += errorBuffer_.c_str();
        }
        throw HttpError("GET " + url.toStdString() + ": " + why, failure);
    }
    // Handed back rather than thrown, with the target and the begin, work and end handlers
    // untouched. A 304 is left out and falls to the status error below.
    if (status >= 300 && status < 400 && status != 304) {
        return Result::Redirect;
    }
    if (status < 200 || status >= 300) {
        throw HttpError("GET " + url.toStdString() + ": HTTP status " + std::to_string(status), failure);
    }
    if (!request.decided) {
        request.beginBody();  // an empty body still begins and ends
        if (!request.overLimit.empty()) {
            throw HttpError("GET " + url.toStdString() + ": " + request.overLimit, failure);
        }
    }
    // Forced past the interval so that the final count is reported before end runs.
    request.report(true);
    if (handlers_.end) {
        handlers_.end();
    }
    return Result::Body;
}

}  // namespace korvalen
