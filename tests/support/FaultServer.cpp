/*
 * Serves scripted answers over blocking sockets. The constructor opens the listener and starts
 * acceptLoop on its own thread, which gives each client a Connection and a thread running serve.
 * serve reads a request head, records it, chooses a Reply from the routes, the fallback or a 404,
 * waits out the delay and passes it to answer, whose result says whether the connection may take
 * another request. The threads share their state under lock_, which is not held during a blocking
 * send or receive, so that the destructor can take it and stop them.
 */
#include "FaultServer.h"

#include <arpa/inet.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <stdexcept>

namespace korvalen::test {

namespace {

using Clock = std::chrono::steady_clock;

// Checked before each read, so the buffer may pass it by up to one piece; a head still without its
// end by then closes the connection.
constexpr std::size_t kMostHeadBytes = 64 * 1024;
// An endless body still ends somewhere, so that a client that never stops cannot keep a test
// machine busy for ever.
constexpr std::size_t kEndlessBytes = std::size_t{1} << 30;

const char* reason(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 301:
            return "Moved Permanently";
        case 302:
            return "Found";
        case 303:
            return "See Other";
        case 304:
            return "Not Modified";
        case 307:
            return "Temporary Redirect";
        case 308:
            return "Permanent Redirect";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 410:
            return "Gone";
        case 500:
            return "Internal Server Error";
        case 503:
            return "Service Unavailable";
        default:
            return "Status";
    }
}

std::string lower(std::string text) {
    // tolower is defined only for values of unsigned char, so a plain char above 127 must not
    // reach it as a negative number.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

std::string trim(const std::string& text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string::npos) {
        return {};
    }
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

}  // namespace

// Held by pointer in connections_, so its address stays good for its thread while the list grows.
// Entries stay in the list until the server is destroyed, even after their socket is closed.
struct FaultServer::Connection {
    int fd = -1;  // guarded by the server's lock_; -1 once closed
    int number = 0;
    // Set by answer and read by serve on the connection's own thread, so it needs no lock.
    bool resetOnClose = false;
    std::thread thread;
};

FaultServer::Reply FaultServer::Reply::ok(std::string body) {
    Reply reply;
    reply.body = std::move(body);
    return reply;
}

FaultServer::Reply FaultServer::Reply::status(int code, std::string body) {
    Reply reply;
    reply.code = code;
    reply.body = code == 304 ? std::string() : std::move(body);
    return reply;
}

FaultServer::Reply FaultServer::Reply::redirect(std::string location, int code) {
    Reply reply;
    reply.code = code;
    // The body is built before location is moved into the header; the other way round it would
    // read a moved-from string.
    reply.body = "moved to " + location;
    reply.headers.emplace_back("Location", std::move(location));
    return reply;
}

FaultServer::Reply FaultServer::Reply::stall(std::string firstPart, std::size_t announced) {
    Reply reply;
    reply.body = std::move(firstPart);
    reply.mode = Body::Stall;
    reply.announced = announced;
    return reply;
}

FaultServer::Reply FaultServer::Reply::trickle(std::string body, int bytesPerSecond) {
    Reply reply;
    reply.body = std::move(body);
    reply.mode = Body::Trickle;
    // answer divides by this rate, so it must be at least 1.
    reply.bytesPerSecond = std::max(1, bytesPerSecond);
    return reply;
}

FaultServer::Reply FaultServer::Reply::endless() {
    Reply reply;
    reply.mode = Body::Endless;
    return reply;
}

FaultServer::Reply FaultServer::Reply::longerThanAnnounced(std::string body, std::size_t announced) {
    Reply reply;
    reply.body = std::move(body);
    reply.mode = Body::Longer;
    reply.announced = announced;
    return reply;
}

FaultServer::Reply FaultServer::Reply::shorterThanAnnounced(std::string body, std::size_t announced) {
    Reply reply;
    reply.body = std::move(body);
    reply.mode = Body::Cut;
    reply.announced = announced;
    return reply;
}

FaultServer::Reply FaultServer::Reply::reset(std::string body, std::size_t announced) {
    // The same short body as Cut; the mode alone makes answer drain the send queue and ask for a
    // reset.
    Reply reply = shorterThanAnnounced(std::move(body), announced);
    reply.mode = Body::Reset;
    return reply;
}

FaultServer::FaultServer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener_ < 0) {
        throw std::runtime_error("fault server: no socket");
    }
    const int on = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // The port stays 0, so the system picks a free one and getsockname reads it back. Several
    // servers can then run at once without agreeing on ports.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 256) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ::close(listener_);
        // The destructor does not run when the constructor throws, which is why the listener is
        // closed by hand first.
        throw std::runtime_error("fault server: cannot listen on 127.0.0.1");
    }
    port_ = ntohs(address.sin_port);
    // Started last: from here on another thread uses the listener.
    acceptor_ = std::thread([this] { acceptLoop(); });
}

FaultServer::~FaultServer() {
    {
        // The flag changes under the lock so that a waiting thread cannot miss it between its test
        // and its sleep. The lock must be free again before the joins, because the ending threads
        // take it themselves. Sockets are only shut down here, not closed, so a descriptor number
        // cannot be reused while its thread still works with it.
        std::lock_guard lock(lock_);
        stopping_ = true;
        for (const auto& connection : connections_) {
            if (connection->fd >= 0) {
                ::shutdown(connection->fd, SHUT_RDWR);  // a thread blocked in recv or send returns
            }
        }
    }
    wake_.notify_all();
    ::shutdown(listener_, SHUT_RDWR);
    acceptor_.join();
    // No new connection comes once the acceptor has ended, so the list no longer changes.
    for (const auto& connection : connections_) {
        connection->thread.join();
    }
    ::close(listener_);
}

void FaultServer::route(const std::string& path, Reply reply) {
    std::lock_guard lock(lock_);
    // Replaces an earlier answer for the same path. A request already being answered works on its
    // own copy and is not affected.
    routes_[path] = std::move(reply);
}

void FaultServer::routeOthers(std::function<std::optional<Reply>(const std::string& path)> answer) {
    std::lock_guard lock(lock_);
    others_ = std::move(answer);
}

void FaultServer::setDelay(std::chrono::milliseconds delay) {
    std::lock_guard lock(lock_);
    delay_ = delay;
}

void FaultServer::releaseStalls() {
    {
        std::lock_guard lock(lock_);
        // Stays set, so a stall that begins later ends as soon as its first part is sent.
        stallsReleased_ = true;
    }
    wake_.notify_all();
}

QString FaultServer::baseUrl() const {
    return QStringLiteral("http://127.0.0.1:%1/").arg(port_);
}

std::string FaultServer::url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/" + path;
}

std::vector<FaultServer::Seen> FaultServer::requests() const {
    std::lock_guard lock(lock_);
    return seen_;
}

std::vector<std::string> FaultServer::paths() const {
    std::lock_guard lock(lock_);
    std::vector<std::string> out;
    for (const Seen& seen : seen_) {
        out.push_back(seen.path);
    }
    return out;
}

int FaultServer::peakOpen() const {
    std::lock_guard lock(lock_);
    return peak_;
}

int FaultServer::peakConnections() const {
    std::lock_guard lock(lock_);
    return peakConnections_;
}

int FaultServer::connections() const {
    std::lock_guard lock(lock_);
    // Counts every connection accepted so far, closed ones included, since entries are not
    // removed.
    return static_cast<int>(connections_.size());
}

void FaultServer::acceptLoop() {
    for (;;) {
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            // An interrupted call, or a client that gave up before it was accepted, must not end
            // the server.
            if (errno == EINTR || errno == ECONNABORTED) {
                continue;
            }
            return;  // the listener was shut down
        }
        const int on = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        std::lock_guard lock(lock_);
        // The destructor may already have gone through the list; a connection added now would miss
        // its shutdown, and the join could wait on it for ever.
        if (stopping_) {
            ::close(fd);
            return;
        }
        int live = 1;
        for (const auto& other : connections_) {
            char peek = 0;
            // Looks at the socket without taking bytes or waiting. 0 means the client has closed
            // its end and nothing is left to read; an idle open connection gives -1 and waiting
            // data gives 1, and both count. With one idle and one ended connection, the new one
            // makes live 2.
            if (other->fd >= 0 && ::recv(other->fd, &peek, 1, MSG_PEEK | MSG_DONTWAIT) != 0) {
                ++live;
            }
        }
        peakConnections_ = std::max(peakConnections_, live);
        auto connection = std::make_unique<Connection>();
        connection->fd = fd;
        connection->number = static_cast<int>(connections_.size()) + 1;
        Connection& ref = *connection;
        connections_.push_back(std::move(connection));
        // The lock is still held here, so the destructor cannot see a listed connection whose
        // thread is not yet set.
        ref.thread = std::thread([this, &ref] { serve(ref); });
    }
}

void FaultServer::serve(Connection& connection) {
    std::string buffer;
    for (;;) {
        std::size_t end;
        // One read may bring part of a head or more than one, so the buffer is searched before
        // each read and lives across requests.
        while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
            char piece[16384];
            const ssize_t n =
                buffer.size() > kMostHeadBytes ? -1 : ::recv(connection.fd, piece, sizeof piece, 0);
            if (n <= 0) {
                closeConnection(connection, false);
                return;
            }
            buffer.append(piece, static_cast<std::size_t>(n));
        }
        const std::string head = buffer.substr(0, end);
        // Only this head and its blank line go; bytes after it are the start of the next request.
        buffer.erase(0, end + 4);

        Seen seen;
        seen.connection = connection.number;
        std::size_t lineEnd = head.find("\r\n");
        const std::string requestLine = head.substr(0, lineEnd);
        const auto firstSpace = requestLine.find(' ');
        const auto secondSpace = requestLine.find(' ', firstSpace + 1);
        seen.method = requestLine.substr(0, firstSpace);
        // For "GET /a.bz2 HTTP/1.1" the spaces are at 3 and 10, so the path is the 6 characters
        // from 4. With no space at all, the additions wrap round to 0 and both method and path
        // become the whole line; nothing throws.
        seen.path = requestLine.substr(firstSpace + 1, secondSpace - firstSpace - 1);
        const std::string version =
            secondSpace == std::string::npos ? "" : requestLine.substr(secondSpace + 1);
        // The head was cut before its closing blank line, so the last header has no line end;
        // finding none ends the loop after that line is stored.
        while (lineEnd != std::string::npos) {
            const std::size_t start = lineEnd + 2;
            lineEnd = head.find("\r\n", start);
            const std::string line =
                head.substr(start, lineEnd == std::string::npos ? std::string::npos : lineEnd - start);
            const auto colon = line.find(':');
            if (colon != std::string::npos) {
                seen.headers[lower(line.substr(0, colon))] = trim(line.substr(colon + 1));
            }
        }
        // A version other than HTTP/1.1, a missing one included, gets one answer and then the
        // close.
        const bool clientCloses = version != "HTTP/1.1" || lower(seen.headers["connection"]) == "close";

        std::optional<Reply> reply;
        std::function<std::optional<Reply>(const std::string&)> others;
        std::chrono::milliseconds delay;
        {
            std::lock_guard lock(lock_);
            seen_.push_back(seen);
            // Counted together with the record and before the delay, so requests that are merely
            // waiting overlap in the peak.
            peak_ = std::max(peak_, ++open_);
            if (const auto found = routes_.find(seen.path); found != routes_.end()) {
                // A copy, since route may replace the entry while this answer is still being sent.
                reply = found->second;
            } else {
                others = others_;
            }
            delay = delay_;
        }
        if (!reply && others) {
            // Called without the lock, so the function may itself call the server's members; lock_
            // is not recursive and would otherwise deadlock.
            reply = others(seen.path);
        }
        if (!reply) {
            reply = Reply::status(404, "no such file");
        }
        delay += reply->delay;
        // False when the server is stopping; the answer is then skipped, but the open count below
        // is still taken back.
        bool keep = pause(delay);
        if (keep) {
            keep = answer(connection, *reply);
        }
        {
            std::lock_guard lock(lock_);
            --open_;
        }
        if (!keep || clientCloses) {
            closeConnection(connection, connection.resetOnClose);
            return;
        }
    }
}

// Sends the head and then the body as the mode asks. True means the answer is complete and the
// connection can take another request; false makes serve close it.
bool FaultServer::answer(Connection& connection, const Reply& reply) {
    using Body = Reply::Body;
    std::string head = "HTTP/1.1 " + std::to_string(reply.code) + " " + reason(reply.code) + "\r\n";
    if (reply.mode == Body::Endless) {
        head += "Transfer-Encoding: chunked\r\n";
    } else if (reply.code != 304) {
        // The announced length wins over the real one, and this is all that makes a body too long
        // or too short for the client.
        head += "Content-Length: " + std::to_string(reply.announced.value_or(reply.body.size())) + "\r\n";
    }
    for (const auto& [name, value] : reply.headers) {
        head += name + ": " + value + "\r\n";
    }
    const bool keepAlive = reply.mode == Body::Whole || reply.mode == Body::Trickle;
    head += keepAlive ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";

    switch (reply.mode) {
        case Body::Whole:
            // The joined string is a temporary that lives until the whole call has returned, so
            // its pointer is good for sendAll.
            return sendAll(connection, (head + reply.body).data(), head.size() + reply.body.size());
        case Body::Stall: {
            if (!sendAll(connection, (head + reply.body).data(), head.size() + reply.body.size())) {
                return false;
            }
            std::unique_lock lock(lock_);
            // Waiting lets go of the lock, so other connections go on meanwhile. Both
            // releaseStalls and the destructor end the wait.
            wake_.wait(lock, [this] { return stopping_ || stallsReleased_; });
            return false;
        }
        case Body::Trickle: {
            if (!sendAll(connection, head.data(), head.size())) {
                return false;
            }
            // About ten pieces a second: a rate of 1000 sends 100 bytes every 100 ms. Below 10 the
            // piece stays at one byte and the wait grows, so a rate of 5 sends one byte every 200
            // ms.
            const std::size_t piece = static_cast<std::size_t>(std::max(1, reply.bytesPerSecond / 10));
            const std::chrono::milliseconds every(static_cast<long>(piece) * 1000 / reply.bytesPerSecond);
            for (std::size_t sent = 0; sent < reply.body.size(); sent += piece) {
                const std::size_t n = std::min(piece, reply.body.size() - sent);
                // No wait follows the last piece, so the answer ends with its last byte.
                if (!sendAll(connection, reply.body.data() + sent, n) ||
                    (sent + n < reply.body.size() && !pause(every))) {
                    return false;
                }
            }
            return true;
        }
        case Body::Endless: {
            if (!sendAll(connection, head.data(), head.size())) {
                return false;
            }
            // The chunk's size is written in hexadecimal: 4000 is the 16384 bytes that follow it.
            const std::string chunk = "4000\r\n" + std::string(0x4000, 'x') + "\r\n";
            for (std::size_t sent = 0; sent < kEndlessBytes; sent += 0x4000) {
                if (!sendAll(connection, chunk.data(), chunk.size()) ||
                    !pause(std::chrono::milliseconds(0))) {
                    return false;
                }
            }
            // Reached after 65536 chunks. The closing empty chunk is not sent, so even then the
            // client does not see a complete body.
            return false;
        }
        case Body::Longer:
        case Body::Cut:
            // Longer and Cut differ only in whether the body is above or below the announced
            // length, so one path serves both.
            sendAll(connection, (head + reply.body).data(), head.size() + reply.body.size());
            return false;
        case Body::Reset:
            if (sendAll(connection, (head + reply.body).data(), head.size() + reply.body.size())) {
                // A reset throws away what still waits in the send queue: let the client's side
                // take every byte first, so that what arrives before the reset is exactly the body.
                int unsent = 1;
                // At most 200 waits of 5 ms, about a second, for a client that does not take the
                // bytes. When the server is stopping, pause returns at once and the loop soon runs
                // out.
                for (int tries = 0;
                     tries < 200 && ::ioctl(connection.fd, SIOCOUTQ, &unsent) == 0 && unsent > 0; ++tries) {
                    pause(std::chrono::milliseconds(5));
                }
            }
            connection.resetOnClose = true;
            return false;
    }
    return false;
}

// Sends the whole block, going on after partial sends and interruptions; false means that the
// client is gone or the destructor has shut the socket down.
bool FaultServer::sendAll(Connection& connection, const char* data, std::size_t size) {
    while (size > 0) {
        // Without MSG_NOSIGNAL, writing to a connection the client has closed would raise SIGPIPE,
        // which by default ends the whole test process.
        const ssize_t n = ::send(connection.fd, data, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool FaultServer::pause(std::chrono::milliseconds wait) {
    std::unique_lock lock(lock_);
    // With nothing to wait for, this is just a check for stopping, as the endless body uses it
    // between chunks.
    if (wait.count() <= 0) {
        return !stopping_;
    }
    // The condition is only stopping_, so the wake-up from releaseStalls does not cut a delay or a
    // trickle short.
    return !wake_.wait_for(lock, wait, [this] { return stopping_; });
}

void FaultServer::closeConnection(Connection& connection, bool reset) {
    // The close and the -1 happen under one lock, so the destructor cannot shut down a number that
    // the system has since given to another socket.
    std::lock_guard lock(lock_);
    if (connection.fd < 0) {
        return;
    }
    if (reset) {
        // Lingering switched on with a time of 0 makes close drop the connection with an RST
        // instead of the normal end.
        const linger abort{1, 0};
        ::setsockopt(connection.fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    }
    ::close(connection.fd);
    connection.fd = -1;
}

}  // namespace korvalen::test
