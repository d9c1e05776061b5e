// A scriptable HTTP/1.1 server on 127.0.0.1 for the fault tests: each route answers normally or
// misbehaves as a hostile or broken server does (stall, trickle, endless body, a body longer or
// shorter than announced, a reset connection, a redirect, a delay). "Wrong content" is a normal
// answer with other bytes. Connections are kept alive between requests; each has a thread.
//
// It records every request before answering it (so a client that has its answer finds it in the
// record), the connection it came on, and the peak number of requests open at once (from the
// request's head to the end of its answer, the delay included).
//
// The field's faults, each switched on for the whole server: ranges offered as a web server
// offers them (Accept-Ranges, an ETag made from the body, Range with If-Range answered with 206 or
// 416); one link shared by every connection at a given rate; a limit on open connections beyond
// which a request is answered 503 and its connection closed; the first answer of each path cut
// half-way by a reset. A route may also answer in turn from a list of replies.
//
// Thread contract: every member may be called from any thread; a route applies to the requests
// that arrive after it is set. The destructor ends every stall, trickle, endless body and delay
// and joins the server's threads. Examples of each behaviour: tests/http/FaultServerTest.cpp and
// the classification table of tests/http/HttpTransfersTest.cpp.
#pragma once

#include <QString>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace korvalen::test {

class FaultServer {
public:
    // One scripted answer.
    struct Reply {
        enum class Body {
            Whole,    // the body as announced
            Stall,    // the headers and body (a first part), then nothing until releaseStalls()
            Trickle,  // the body at bytesPerSecond
            Endless,  // a chunked body of 'x' that never ends
            Longer,   // announces `announced`, sends the longer body, closes
            Cut,      // announces `announced`, sends the shorter body, closes
            Reset     // as Cut, then resets the connection (RST) instead of closing it
        };

        int code = 200;  // the status code
        std::string body;
        Body mode = Body::Whole;
        std::optional<std::size_t> announced;  // Content-Length when it differs from body.size()
        std::vector<std::pair<std::string, std::string>> headers;
        int bytesPerSecond = 0;
        std::chrono::milliseconds delay{0};  // before the answer, on top of the server's delay
        bool closeAfter = false;             // a whole answer that closes its connection

        static Reply ok(std::string body);
        // 304 never carries a body, whatever is given.
        static Reply status(int code, std::string body = {});
        static Reply redirect(std::string location, int code = 302);
        static Reply stall(std::string firstPart = {}, std::size_t announced = 1000);
        static Reply trickle(std::string body, int bytesPerSecond);
        static Reply endless();
        static Reply longerThanAnnounced(std::string body, std::size_t announced);
        static Reply shorterThanAnnounced(std::string body, std::size_t announced);
        static Reply reset(std::string body, std::size_t announced);

        Reply after(std::chrono::milliseconds wait) && {
            delay = wait;
            return std::move(*this);
        }
    };

    struct Seen {
        std::string method;
        std::string path;
        std::map<std::string, std::string> headers;  // names in lower case
        int connection = 0;                          // 1 for the first connection accepted, and so on
    };

    FaultServer();
    ~FaultServer();
    FaultServer(const FaultServer&) = delete;
    FaultServer& operator=(const FaultServer&) = delete;

    // path is what the request line names, for example "/a.bz2". An unknown path answers 404.
    void route(const std::string& path, Reply reply);
    // Answers path's requests with the replies in turn; the last one answers every further request.
    void route(const std::string& path, std::vector<Reply> replies);
    // Answers every path without a route of its own (nullopt: 404). Called on the connection's
    // thread, one request at a time per connection.
    void routeOthers(std::function<std::optional<Reply>(const std::string& path)> answer);
    // Called for every request once it is recorded, before its answer, on the connection's thread.
    void onRequest(std::function<void(const Seen& request)> observer);
    // Every request waits this long before its answer.
    void setDelay(std::chrono::milliseconds delay);
    // Lets every stalled answer end (its connection closes).
    void releaseStalls();

    // Whole and trickled 200 answers offer ranges, with an ETag made from their body, and a
    // request with "Range: bytes=N-" (and an If-Range that names the same ETag, or none) gets the
    // rest as 206, or 416 when N is past the end.
    void offerRanges(bool on);
    // Every byte sent, on every connection, passes one link of this many bytes a second; 0: no limit.
    void shareLink(int bytesPerSecond);
    // A request that comes while more than this many connections are open is answered 503 and its
    // connection closed; 0: no limit.
    void limitConnections(int connections);
    // The first answer of a whole body for each path sends half of it (announcing all of it) and
    // then resets the connection; later ones are whole.
    void resetFirstAnswers(bool on);

    int port() const { return port_; }
    // "http://127.0.0.1:PORT/" with the trailing slash, as a base address.
    QString baseUrl() const;
    std::string url(const std::string& path) const;  // path without the leading slash

    std::vector<Seen> requests() const;
    std::vector<std::string> paths() const;
    int peakOpen() const;
    int openRequests() const;  // requests whose answer has not ended yet
    int connections() const;
    // The most connections open at once, counted as each is accepted: one that the client has
    // closed (its end is in) counts no more, even before the server has read that end.
    int peakConnections() const;
    // Bytes of answers' bodies sent so far (counted as they are handed to the connection, so a
    // client that has them finds them counted), all connections together; for one path alone.
    std::size_t bodyBytes() const;
    std::size_t bodyBytes(const std::string& path) const;

private:
    struct Connection;
    void acceptLoop();
    void serve(Connection& connection);
    bool answer(Connection& connection, const std::string& path, const Reply& reply);
    bool sendAll(Connection& connection, const char* data, std::size_t size);
    bool sendThroughLink(Connection& connection, const char* data, std::size_t size);
    bool sendRaw(Connection& connection, const char* data, std::size_t size);
    void countBody(const std::string& path, std::size_t bytes);
    // The reply as the field's faults and the request's range make it.
    Reply shaped(const Seen& seen, Reply reply, bool firstOfPath);
    // Waits up to `wait`; false when the server is stopping.
    bool pause(std::chrono::milliseconds wait);
    void closeConnection(Connection& connection, bool reset);

    int listener_ = -1;
    int port_ = 0;
    std::thread acceptor_;

    mutable std::mutex lock_;
    std::condition_variable wake_;
    bool stopping_ = false;               // guarded by lock_
    bool stallsReleased_ = false;         // guarded by lock_
    std::chrono::milliseconds delay_{0};  // guarded by lock_
    struct Script {
        std::vector<Reply> replies;
        std::size_t used = 0;
    };
    std::map<std::string, Script> routes_;                            // guarded by lock_
    bool ranges_ = false;                                             // guarded by lock_
    int linkRate_ = 0;                                                // guarded by lock_
    std::chrono::steady_clock::time_point linkFree_{};                // guarded by lock_
    int connectionLimit_ = 0;                                         // guarded by lock_
    int openConnections_ = 0;                                         // guarded by lock_
    bool resetFirst_ = false;                                         // guarded by lock_
    std::map<std::string, int> answered_;                             // guarded by lock_
    std::map<std::string, std::size_t> bodyBytes_;                    // guarded by lock_
    std::function<std::optional<Reply>(const std::string&)> others_;  // guarded by lock_
    std::function<void(const Seen&)> observer_;                       // guarded by lock_
    std::vector<Seen> seen_;                                          // guarded by lock_
    int open_ = 0;                                                    // guarded by lock_
    int peak_ = 0;                                                    // guarded by lock_
    int peakConnections_ = 0;                                         // guarded by lock_
    std::vector<std::unique_ptr<Connection>> connections_;            // guarded by lock_
};

}  // namespace korvalen::test
