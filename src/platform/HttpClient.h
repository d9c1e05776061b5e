// An HTTP client on one libcurl easy handle: GET into a Qt I/O device, redirects never followed,
// and the three work events (begin, progress, end) raised on the calling thread.
//
// Thread contract: one client is used by one thread at a time; it may be created on one thread
// and used on another. CurlGlobal must exist (in main) before any client is made.
#pragma once

#include <QByteArray>
#include <QIODevice>
#include <QtGlobal>

#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include "platform/HttpRetry.h"

namespace korvalen {

inline constexpr char kUserAgent[] =
    "Mozilla/5.0 (Windows NT 6.1; WOW64; rv:12.0) Gecko/20100101 Firefox/12.0";

struct HttpSettings {
    QByteArray userAgent = kUserAgent;
    // A server that cannot be reached, or that stops sending, must not hold a run forever.
    std::chrono::seconds connectTimeout{20};
    // A minimum useful rate: a transfer slower than this over lowSpeedTime is broken off, so a
    // server that trickles a few bytes a second fails like one that stalls. For HttpTransfers it
    // holds for all transfers together: while their sum moves, none fails for being slow. The
    // single client's window is counted in whole seconds.
    long lowSpeedLimitBytesPerSecond = 1024;
    std::chrono::milliseconds lowSpeedTime{60000};
    // Failures that pass (HttpRetry.h) are tried this many times more before the download fails,
    // after pauses of 1, 2, 4... seconds; retrySecond is how long one of those seconds lasts.
    // HttpClient and HttpTransfers do not retry themselves: their callers do, by these numbers.
    int retries = 3;
    std::chrono::milliseconds retrySecond{1000};
    bool verifyTls = true;
    // http_proxy, https_proxy and no_proxy from the environment, as curl reads them.
    bool proxyFromEnvironment = true;
    // Progress reaches the GUI through blocking hand-overs, so it is raised at most this often.
    std::chrono::milliseconds workEventInterval{40};
    // CA certificates (PEM) to trust instead of the system's; empty trusts the system's.
    QByteArray caFile;
    // Concurrent transfers (HttpTransfers): at most this many connections to a host and in all.
    // Over HTTP/1.1 each carries one transfer at a time and is kept alive for the next; over
    // HTTP/2 one connection carries every transfer.
    int maxConnections = 8;
    // Transfers that HttpTransfers runs at once; later requests wait in the order they came. An
    // update run with 1 fetches one file after the other on its one client. The build chooses it.
    int maxTransfers = KORVALEN_MAX_TRANSFERS;
};

// Every failure of a request: no connection, a broken transfer, a status outside 2xx and 3xx, a
// target that refused a write. failure() says what the retry rules need to know.
class HttpError : public std::runtime_error {
public:
    explicit HttpError(const std::string& what, HttpFailure failure = {})
        : std::runtime_error(what), failure_(failure) {}
    const HttpFailure& failure() const { return failure_; }

private:
    HttpFailure failure_;
};

// Makes libcurl ready for the whole process; construct one in main before any thread starts.
class CurlGlobal {
public:
    CurlGlobal();
    ~CurlGlobal();
    CurlGlobal(const CurlGlobal&) = delete;
    CurlGlobal& operator=(const CurlGlobal&) = delete;
};

// Frees what the TLS library keeps for the calling thread (its random generators, its error
// queue). A worker thread that made requests calls it as it ends: left to the library, it goes
// only once the thread is gone, after those waiting for the thread have been told it has finished
// and the process may already be exiting.
void releaseThreadTlsState();

class HttpClient {
public:
    struct WorkHandlers {
        std::function<void(qint64 announcedLength)> begin;  // 0 when the server announces none
        std::function<void(qint64 countSoFar)> work;        // the last count is always reported
        std::function<void()> end;
    };
    enum class Result { Body, Redirect };

    explicit HttpClient(HttpSettings settings = {});
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    void setWorkHandlers(WorkHandlers handlers) { handlers_ = std::move(handlers); }
    // Polled during a request; returning true breaks the request off with an HttpError.
    void setCancelCheck(std::function<bool()> cancelled) { cancelled_ = std::move(cancelled); }
    const HttpSettings& settings() const { return settings_; }

    struct Options {
        // When not negative, the largest the whole body may be (with the bytes before a resumed
        // part): an announced length above it fails before a byte is written, a body that runs
        // past it fails once the bytes up to the limit have been written.
        qint64 bodyLimit = -1;
        // Asks for the rest of a body whose first resumeFrom bytes the target holds.
        HttpResume resume;
        // Called once a 2xx answer's head is in, before its first byte is written: a body from the
        // start (bodyStart 0) over bytes of an earlier answer must find the target emptied by it.
        // What it throws fails the request and is rethrown.
        std::function<void(const HttpAnswer&)> answered;
    };

    // GET url (already escaped) and write a 2xx body into target. A redirect is not followed:
    // its body is dropped and Result::Redirect returned. Throws HttpError on every failure; the
    // target then keeps what arrived before it. What a work handler, the cancel check or
    // answered throws breaks the request off and is rethrown here as it was; the client stays
    // usable. Work events count the bytes of this answer's body alone.
    Result get(const QByteArray& url, QIODevice& target, const Options& options);
    Result get(const QByteArray& url, QIODevice& target, qint64 bodyLimit = -1) {
        Options options;
        options.bodyLimit = bodyLimit;
        return get(url, target, options);
    }

private:
    struct Request;
    static size_t onWrite(char* data, size_t size, size_t count, void* request);
    static int onProgress(void* request, long long, long long, long long, long long);

    struct CurlDeleter {
        void operator()(void* handle) const;
    };
    void* handle() const { return curl_.get(); }

    std::unique_ptr<void, CurlDeleter> curl_;
    HttpSettings settings_;
    WorkHandlers handlers_;
    std::function<bool()> cancelled_;
    std::string errorBuffer_;  // CURLOPT_ERRORBUFFER; lives as long as the handle
};

}  // namespace korvalen
