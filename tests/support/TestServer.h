// A real HTTP server on 127.0.0.1 for the fixtures, on a port of its own, with a record of the
// requests it answered. Add routes through server() before start().
#pragma once

#include <httplib.h>

#include <QString>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace korvalen::test {

class TestServer {
public:
    struct Seen {
        std::string method;
        std::string path;
        std::string userAgent;
    };

    TestServer();
    // On a port fixed in advance, for programs whose server address is built in. Throws when
    // the port is taken.
    explicit TestServer(int port);
    ~TestServer();
    TestServer(const TestServer&) = delete;
    TestServer& operator=(const TestServer&) = delete;

    httplib::Server& server() { return server_; }
    // Serves the files below dir under "/" (on top of any routes).
    void serveDirectory(const QString& dir);
    void start();

    int port() const { return port_; }
    // "http://127.0.0.1:PORT/" with the trailing slash, as a base address.
    QString baseUrl() const;

    std::vector<Seen> requests() const;
    std::vector<std::string> paths() const;
    void clearRequests();

private:
    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
    std::atomic<bool> listenEnded_{false};
    mutable std::mutex lock_;
    std::vector<Seen> seen_;  // guarded by lock_
};

}  // namespace korvalen::test
