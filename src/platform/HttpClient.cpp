#include "HttpClient.h"

#include "CurlEasySetup.h"

#include <exception>

namespace korvalen {

namespace {
using Clock = std::chrono::steady_clock;
}  // namespace

CurlGlobal::CurlGlobal() {
    curl_global_init(CURL_GLOBAL_DEFAULT);
}
CurlGlobal::~CurlGlobal() {
    curl_global_cleanup();
}

void HttpClient::CurlDeleter::operator()(void* handle) const {
    curl_easy_cleanup(static_cast<CURL*>(handle));
}

struct HttpClient::Request {
    HttpClient& client;
    QIODevice& target;
    bool decided = false;  // whether the status has been looked at for this response
    bool keepBody = false;
    bool writeFailed = false;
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
        if (keepBody && client.handlers_.begin) {
            curl_off_t announced = -1;
            curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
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
        if (!request->keepBody) {
            return bytes;  // a redirect's or an error's body is read aside and dropped
        }
        if (request->target.write(data, static_cast<qint64>(bytes)) != static_cast<qint64>(bytes)) {
            request->writeFailed = true;
            return CURL_WRITEFUNC_ERROR;
        }
        request->count += static_cast<qint64>(bytes);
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

HttpClient::Result HttpClient::get(const QByteArray& url, QIODevice& target) {
    CURL* curl = static_cast<CURL*>(handle());
    Request request{*this, target};
    errorBuffer_.assign(errorBuffer_.size(), '\0');
    curl_easy_setopt(curl, CURLOPT_URL, url.constData());
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &request);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &request);

    const CURLcode rc = curl_easy_perform(curl);
    if (request.error) {
        std::rethrow_exception(request.error);
    }
    if (rc != CURLE_OK) {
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
