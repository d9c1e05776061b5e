// Concurrent HTTP GETs on one thread through libcurl's multi interface: HTTP/2 streams on one
// connection where the server offers it, otherwise up to HttpSettings::maxConnections keep-alive
// HTTP/1.1 connections. Requests set up exactly as HttpClient's (User-Agent, no redirect
// followed, http and https only, TLS verified, proxies from the environment) and classified the
// same way: a 2xx body is the result, a 3xx other than 304 is a Redirect whose body is dropped
// and whose target stays untouched, 304/4xx/5xx fail with their body kept out of the target, and
// a body cut short fails. A request may cap its body; a longer body fails. A request may ask for
// the rest of a body (HttpRetry.h) and may wait for a moment before it starts.
//
// The minimum useful rate of HttpSettings holds for all running transfers together: while their
// sum moves, none fails for being slow; when the sum stays below it for the window, every running
// transfer fails as timed out.
//
// Thread contract: an engine is used by one thread, the one that calls runUntilAnyDone (its
// "engine thread"); it may be created on another. Every callback of a request runs on that thread,
// inside runUntilAnyDone. wake() alone may be called from any thread. CurlGlobal must exist.
//
// Exceptions never cross libcurl: what a request's sink or progress callback throws is caught,
// the request is broken off, and its Outcome is Failed with the exception kept in
// Outcome::exception (rethrow it where it means more than that one request's failure). What the
// stop check throws leaves runUntilAnyDone as it is; the engine stays usable.
#pragma once

#include <QByteArray>
#include <QIODevice>
#include <QtGlobal>

#include <chrono>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/HttpClient.h"
#include "platform/HttpRetry.h"

namespace korvalen {

class HttpTransfers {
public:
    using Id = std::uint64_t;

    enum class Result {
        Body,      // a 2xx answer; its whole body went to the target
        Redirect,  // a 3xx other than 304: not followed, its body dropped, the target untouched
        Failed,    // no connection, a status outside 2xx/3xx or 304, a broken or overlong body
        Cancelled  // cancel(), cancelAll() or the stop check ended it
    };

    struct Request {
        QByteArray url;  // already escaped
        // The body goes into target (not owned; it must stay open until the request's outcome
        // has been returned or it has been cancelled), or, when target is null, to sink, which
        // may throw to fail the request.
        QIODevice* target = nullptr;
        std::function<void(const char* data, qint64 size)> sink;
        // The largest the whole body may be (with the bytes before a resumed part); negative:
        // any. An announced length above it fails the request before a byte is written; a body
        // that runs past it fails once the bytes up to the cap have been written.
        qint64 bodyLimit = -1;
        // Bytes of this answer's body so far and its announced length (0 when none is announced).
        // Raised at most every workEventInterval, and always once with the final count of a Body.
        std::function<void(qint64 received, qint64 announced)> progress;
        // Asks for the rest of a body whose first resumeFrom bytes the target holds.
        HttpResume resume;
        // Once a 2xx answer's head is in, before its first byte is delivered (HttpClient::Options).
        std::function<void(const HttpAnswer&)> answered;
        // The request does not start before this moment (a retry's pause).
        std::chrono::steady_clock::time_point startAt{};
    };

    struct Outcome {
        Id id = 0;
        Result result = Result::Failed;
        long httpStatus = 0;           // 0 when no answer came
        qint64 bytes = 0;              // body bytes handed to the target or sink
        std::string error;             // why it failed or was cancelled, with the URL; empty otherwise
        std::exception_ptr exception;  // what a callback threw, when that ended the request
        long newConnections = 0;       // connections this transfer opened (0: reused or shared)
        long httpVersion = 0;          // CURL_HTTP_VERSION_* of the answer, 0 when none came
        HttpFailure failure;           // what a Failed one came to
    };

    explicit HttpTransfers(HttpSettings settings = {});
    ~HttpTransfers();  // whatever is still pending is dropped; no callback runs
    HttpTransfers(const HttpTransfers&) = delete;
    HttpTransfers& operator=(const HttpTransfers&) = delete;

    const HttpSettings& settings() const { return settings_; }

    // Polled while transfers run, at least every 100 ms; when it returns true every pending
    // request is cancelled and runUntilAnyDone returns their outcomes.
    void setStopCheck(std::function<bool()> stop) { stop_ = std::move(stop); }
    // Makes a runUntilAnyDone that waits on the network look at its stop check now. Any thread.
    void wake();

    // Queues the request behind the earlier ones (ahead: before every queued one, as the retry of
    // an earlier file); it starts when fewer than maxTransfers run and its startAt has come. May be
    // called from a callback.
    Id submit(Request request, bool ahead = false);
    // Lowers (or raises) the transfers that run at once from now on; those running go on.
    void setMaxTransfers(int transfers) { settings_.maxTransfers = transfers; }
    // Ends a pending request: from the moment this returns its target and callbacks are not
    // touched again, and its Cancelled outcome comes from the next runUntilAnyDone. No effect on
    // a request that already has its outcome. May be called from a callback.
    void cancel(Id id);
    void cancelAll();

    // Requests submitted whose outcome has not been returned yet.
    std::size_t pending() const { return queued_.size() + running_.size() + done_.size(); }
    // Those of them that have started and not yet ended.
    std::size_t running() const { return running_.size(); }

    // Runs the transfers until at least one request has its outcome and returns every outcome
    // known by then, in the order they came (cancellations in the order of submission). Returns
    // nothing at once when nothing is pending. Not to be called from a callback.
    std::vector<Outcome> runUntilAnyDone();

private:
    struct Transfer;
    struct MultiDeleter {
        void operator()(void* multi) const;
    };
    static size_t onWrite(char* data, size_t size, size_t count, void* transfer);
    // Called once the transfer has a connection (made or reused), before its request goes out.
    static int onConnected(void* transfer, char*, char*, int, int localPort);
    // The transfer's answer has come: its connection is one that answers.
    void answered(Transfer& transfer);

    bool startQueued();  // whether a transfer was started
    void performOnce();
    // Fails every running transfer when together they moved too little over the window.
    void holdRateFloor();
    // The longest a poll may wait for the network before a queued request is due.
    int pollMilliseconds() const;
    void finish(Transfer& transfer, int code);
    void remove(Transfer& transfer);
    void cancelRunning(Transfer& transfer);
    void* multi() const { return multi_.get(); }

    HttpSettings settings_;
    std::unique_ptr<void, MultiDeleter> multi_;
    std::function<bool()> stop_;
    Id lastId_ = 0;
    int insideCurl_ = 0;             // > 0 while libcurl runs our callbacks: handles may not be removed then
    bool inRun_ = false;             // runUntilAnyDone is on the stack
    int connecting_ = 0;             // running transfers that have no answer on a connection known to answer
    std::deque<int> answeredPorts_;  // local ports of connections that have answered
    std::deque<std::unique_ptr<Transfer>> queued_;
    std::map<Id, std::unique_ptr<Transfer>> running_;
    std::vector<Outcome> done_;
    qint64 moved_ = 0;  // bytes of every answer's body received, all transfers together
    bool floorArmed_ = false;
    std::chrono::steady_clock::time_point floorSince_{};
    qint64 floorMoved_ = 0;  // moved_ at floorSince_
};

}  // namespace korvalen
