#include "HttpClient.h"

#include "CurlEasySetup.h"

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

void releaseThreadTlsState() {
    OPENSSL_thread_stop();
}

void HttpClient::CurlDeleter::operator()(void* handle) const {
    curl_easy_cleanup(static_cast<CURL*>(handle));
}

struct HttpClient::Request {
    HttpClient& client;
    QIODevice& target;
    qint64 bodyLimit = -1;
    bool decided = false;  // whether the status has been looked at for this response
    bool keepBody = false;
    bool writeFailed = false;
    bool droppedBodyCut = false;
    qint64 dropped = 0;
    std::string overLimit{};  // why the body was refused for its length
    // What a handler or the cancel check threw inside one of libcurl's callbacks: nothing may
    // unwind through its C frames, so the callback aborts the transfer and get() rethrows this.
    std::exception_ptr error = nullptr;
    qint64 count = 0;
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
        curl_off_t announced = -1;
        curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
        if (bodyLimit >= 0 && announced > bodyLimit) {
            overLimit = "the server announces " + std::to_string(announced) +
                        " bytes, more than the limit of " + std::to_string(bodyLimit);
            return;
        }
        if (client.handlers_.begin) {
            client.handlers_.begin(announced > 0 ? announced : 0);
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
        const qint64 room =
            request->bodyLimit < 0 ? length : std::min(length, request->bodyLimit - request->count);
        if (room > 0 && request->target.write(data, room) != room) {
            request->writeFailed = true;
            return CURL_WRITEFUNC_ERROR;
        }
        request->count += room;
        if (room < length) {
            request->overLimit =
                "the body is longer than the limit of " + std::to_string(request->bodyLimit) + " bytes";
            return CURL_WRITEFUNC_ERROR;
        }
        request->report(false);
        return bytes;
    } catch (...) {
        request->error = std::current_exception();
        return CURL_WRITEFUNC_ERROR;
    }
}

int HttpClient::onProgress(void* opaque, long long, long long, long long, long long) {
    auto* request = static_cast<Request*>(opaque);
    try {
        return request->client.cancelled_ && request->client.cancelled_() ? 1 : 0;
    } catch (...) {
        request->error = std::current_exception();
        return 1;
    }
}

HttpClient::Result HttpClient::get(const QByteArray& url, QIODevice& target, qint64 bodyLimit) {
    CURL* curl = static_cast<CURL*>(handle());
    Request request{*this, target};
    request.bodyLimit = bodyLimit;
    errorBuffer_.assign(errorBuffer_.size(), '\0');
    curl_easy_setopt(curl, CURLOPT_URL, url.constData());
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &request);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &request);

    const CURLcode rc = curl_easy_perform(curl);
    if (request.error) {
        std::rethrow_exception(request.error);
    }
    if (!request.overLimit.empty()) {
        throw HttpError("GET " + url.toStdString() + ": " + request.overLimit);
    }
    if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && request.droppedBodyCut)) {
        std::string why = curl_easy_strerror(rc);
        if (request.writeFailed) {
            why = "cannot write the response: " + target.errorString().toStdString();
        } else if (errorBuffer_[0] != '\0') {
            why += ": ";
            why += errorBuffer_.c_str();
        }
        throw HttpError("GET " + url.toStdString() + ": " + why);
    }
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 300 && status < 400 && status != 304) {
        return Result::Redirect;
    }
    if (status < 200 || status >= 300) {
        throw HttpError("GET " + url.toStdString() + ": HTTP status " + std::to_string(status));
    }
    if (!request.decided) {
        request.beginBody();  // an empty body still begins and ends
    }
    request.report(true);
    if (handlers_.end) {
        handlers_.end();
    }
    return Result::Body;
}

}  // namespace korvalen
