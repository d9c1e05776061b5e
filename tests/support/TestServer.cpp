#include "TestServer.h"

#include <stdexcept>
#include <string>

namespace korvalen::test {

TestServer::TestServer() : TestServer(0) {}

TestServer::TestServer(int port) {
    if (port == 0) {
        port_ = server_.bind_to_any_port("127.0.0.1");
    } else if (server_.bind_to_port("127.0.0.1", port)) {
        port_ = port;
    }
    if (port_ <= 0) {
        std::string where = "127.0.0.1";
        if (port != 0) {
            where += ':';
            where += std::to_string(port);
        }
        throw std::runtime_error("test server: cannot bind " + where);
    }
    // Recorded before the handler runs, so that a client that has its answer finds its request
    // in the record (a logger would run only after the response went out).
    server_.set_pre_routing_handler([this](const httplib::Request& request, httplib::Response&) {
        std::lock_guard lock(lock_);
        seen_.push_back({request.method, request.path, request.get_header_value("User-Agent")});
        return httplib::Server::HandlerResponse::Unhandled;
    });
}

TestServer::~TestServer() {
    server_.stop();
    if (thread_.joinable()) {
        thread_.join();
    }
}

void TestServer::serveDirectory(const QString& dir) {
    if (!server_.set_mount_point("/", dir.toStdString())) {
        throw std::runtime_error("test server: cannot serve " + dir.toStdString());
    }
}

void TestServer::start() {
    thread_ = std::thread([this] {
        server_.listen_after_bind();
        listenEnded_ = true;
    });
    // stop() is a no-op until the accept loop runs, so a test that ends at once must not get
    // ahead of it; the socket already listens, so early connections wait in its backlog.
    while (!server_.is_running() && !listenEnded_) {
        std::this_thread::yield();
    }
}

QString TestServer::baseUrl() const {
    return QStringLiteral("http://127.0.0.1:%1/").arg(port_);
}

std::vector<TestServer::Seen> TestServer::requests() const {
    std::lock_guard lock(lock_);
    return seen_;
}

std::vector<std::string> TestServer::paths() const {
    std::lock_guard lock(lock_);
    std::vector<std::string> out;
    for (const Seen& s : seen_) {
        out.push_back(s.path);
    }
    return out;
}

void TestServer::clearRequests() {
    std::lock_guard lock(lock_);
    seen_.clear();
}

}  // namespace korvalen::test
