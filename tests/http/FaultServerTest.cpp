// The fault server as the single-request client sees it: what it records, a stall that holds an
// answer open, and a trickle that the minimum useful rate ends. Every other behaviour is shown by
// the classification table of HttpTransfersTest.cpp.
#include <QBuffer>

#include <gtest/gtest.h>

#include <thread>

#include "FaultServer.h"
#include "platform/HttpClient.h"

using namespace korvalen;
using namespace std::chrono_literals;
using korvalen::test::FaultServer;
using Reply = FaultServer::Reply;

namespace {

struct OpenBuffer : QBuffer {
    OpenBuffer() { open(QIODevice::ReadWrite); }
};

QByteArray urlOf(const FaultServer& server, const std::string& path) {
    return QByteArray::fromStdString(server.url(path));
}

TEST(FaultServer, RecordsRequestsHeadersAndTheConnectionsTheyCameOn) {
    FaultServer server;
    server.route("/a", Reply::ok("first"));
    server.route("/b", Reply::ok("second"));
    HttpClient client;
    OpenBuffer a, b, missing;
    EXPECT_EQ(client.get(urlOf(server, "a"), a), HttpClient::Result::Body);
    EXPECT_EQ(client.get(urlOf(server, "b"), b), HttpClient::Result::Body);
    EXPECT_THROW(client.get(urlOf(server, "nowhere"), missing), HttpError);
    EXPECT_EQ(a.data(), QByteArray("first"));
    EXPECT_EQ(b.data(), QByteArray("second"));

    const auto seen = server.requests();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(server.paths(), (std::vector<std::string>{"/a", "/b", "/nowhere"}));
    EXPECT_EQ(seen[0].method, "GET");
    EXPECT_EQ(seen[0].headers.at("user-agent"), kUserAgent);
    for (const auto& request : seen) {
        EXPECT_EQ(request.connection, 1);  // kept alive, also across the 404
    }
    EXPECT_EQ(server.connections(), 1);
    EXPECT_EQ(server.peakOpen(), 1);
}

TEST(FaultServer, StalledAnswerStaysOpenUntilReleased) {
    FaultServer server;
    server.route("/stall", Reply::stall("abc", 10));
    server.route("/other", Reply::ok("other"));
    OpenBuffer stalled;
    bool failed = false;
    std::thread client([&] {
        HttpClient stalling;
        try {
            stalling.get(urlOf(server, "stall"), stalled);
        } catch (const HttpError&) {
            failed = true;
        }
    });
    while (server.requests().empty()) {
        std::this_thread::yield();
    }
    HttpClient other;
    OpenBuffer target;
    EXPECT_EQ(other.get(urlOf(server, "other"), target), HttpClient::Result::Body);
    EXPECT_EQ(server.peakOpen(), 2);  // the stalled answer is still open meanwhile
    server.releaseStalls();
    client.join();
    EXPECT_TRUE(failed);  // released, the connection closes 7 bytes short
    EXPECT_EQ(stalled.data(), QByteArray("abc"));
}

TEST(FaultServer, TrickleBelowTheMinimumRateFailsTheSingleClientToo) {
    FaultServer server;
    server.route("/trickle", Reply::trickle(std::string(100, 't'), 20));
    HttpSettings settings;  // the default minimum rate, over a short window
    settings.lowSpeedTime = 1s;
    HttpClient client(settings);
    OpenBuffer target;
    try {
        client.get(urlOf(server, "trickle"), target);
        FAIL() << "a trickle of 20 bytes a second was taken";
    } catch (const HttpError& e) {
        EXPECT_NE(std::string(e.what()).find("too slow"), std::string::npos) << e.what();
    }
    EXPECT_GT(target.size(), 0);
    EXPECT_LT(target.size(), 100);
}

}  // namespace
