// A scriptable HTTP/1.1 server on 127.0.0.1 for the fault tests: each route answers normally or
// misbehaves as a hostile or broken server does (stall, trickle, endless body, a body longer or
// shorter than announced, a reset connection, a redirect, a delay). "Wrong content" is a normal
// answer with other bytes. Connections are kept alive between requests; each has a thread.
//
// It records every request before answering it (so a client that has its answer finds it in the
// record), the connection it came on, and the peak number of requests open at once (from the
// request's head to the end of its answer, the delay included).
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
    // Answers every path without a route of its own (nullopt: 404). Called on the connection's
    // thread, one request at a time per connection.
    void routeOthers(std::function<std::optional<Reply>(const std::string& path)> answer);
    // Every request waits this long before its answer.
    void setDelay(std::chrono::milliseconds delay);
    // Lets every stalled answer end (its connection closes).
    void releaseStalls();

    int port() const { return port_; }
    // "http://127.0.0.1:PORT/" with the trailing slash, as a base address.
    QString baseUrl() const;
    std::string url(const std::string& path) const;  // path without the leading slash

    std::vector<Seen> requests() const;
    std::vector<std::string> paths() const;
    int peakOpen() const;
    int connections() const;
    // The most connections open at once, counted as each is accepted: one that the client has
    // closed (its end is in) counts no more, even before the server has read that end.
    int peakConnections() const;

private:
    struct Connection;
    void acceptLoop();
    void serve(Connection& connection);
    bool answer(Connection& connection, const Reply& reply);
    bool sendAll(Connection& connection, const char* data, std::size_t size);
    // Waits up to `wait`; false when the server is stopping.
    bool pause(std::chrono::milliseconds wait);
    void closeConnection(Connection& connection, bool reset);

    int listener_ = -1;
    int port_ = 0;
    std::thread acceptor_;

    mutable std::mutex lock_;
    std::condition_variable wake_;
    bool stopping_ = false;                                           // guarded by lock_
    bool stallsReleased_ = false;                                     // guarded by lock_
    std::chrono::milliseconds delay_{0};                              // guarded by lock_
    std::map<std::string, Reply> routes_;                             // guarded by lock_
    std::function<std::optional<Reply>(const std::string&)> others_;  // guarded by lock_
    std::vector<Seen> seen_;                                          // guarded by lock_
    int open_ = 0;                                                    // guarded by lock_
    int peak_ = 0;                                                    // guarded by lock_
    int peakConnections_ = 0;                                         // guarded by lock_
    std::vector<std::unique_ptr<Connection>> connections_;            // guarded by lock_
};

}  // namespace korvalen::test
