// The fault server as the single-request client sees it: what it records, a stall that holds an
// answer open, a trickle that the minimum useful rate ends, and the bodies that a limit or their
// length end. Every other behaviour is shown by the classification table of HttpTransfersTest.cpp.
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

// Endless and overlong bodies end where the client stops them: at the request's limit for a body
// it keeps, after a small piece for a body it drops.
struct LimitCase {
    const char* label;
    Reply reply;
    qint64 bodyLimit;
    bool fails;
    const char* error;  // a part of the error text; "" when it does not fail
    qint64 kept;        // bytes that reach the target
};
void PrintTo(const LimitCase& row, std::ostream* out) {
    *out << row.label;
}
class BodyLimits : public ::testing::TestWithParam<LimitCase> {};

TEST_P(BodyLimits, EndTheRequestWhereTheLimitSays) {
    const LimitCase& row = GetParam();
    FaultServer server;
    server.route("/x", row.reply);
    HttpClient client;
    qint64 begun = -1;
    client.setWorkHandlers({[&](qint64 announced) { begun = announced; }, {}, {}});
    OpenBuffer target;
    std::string error;
    try {
        client.get(urlOf(server, "x"), target, row.bodyLimit);
    } catch (const HttpError& e) {
        error = e.what();
    }
    EXPECT_EQ(!error.empty(), row.fails) << error;
    EXPECT_NE(error.find(row.error), std::string::npos) << error;
    EXPECT_EQ(target.size(), row.kept);
    if (std::string(row.error).find("announces") != std::string::npos) {
        EXPECT_EQ(begun, -1) << "a body refused for its announced length never begins";
    }
}

Reply endlessWith(int code) {
    Reply reply = Reply::endless();
    reply.code = code;
    return reply;
}

INSTANTIATE_TEST_SUITE_P(
    Bodies, BodyLimits,
    ::testing::Values(LimitCase{"AtTheLimit", Reply::ok(std::string(1000, 'k')), 1000, false, "", 1000},
                      LimitCase{"NoLimit", Reply::ok(std::string(1000, 'k')), -1, false, "", 1000},
                      LimitCase{"AnnouncedOverTheLimit", Reply::ok(std::string(1000, 'k')), 999, true,
                                "announces 1000 bytes, more than the limit of 999", 0},
                      LimitCase{"LongerThanAnnouncedIsCutAtTheAnnouncement",
                                Reply::longerThanAnnounced(std::string(2000, 'k'), 1000), 1000, false, "",
                                1000},
                      LimitCase{"EndlessOverTheLimit", Reply::endless(), 100000, true,
                                "longer than the limit of 100000 bytes", 100000},
                      LimitCase{"EndlessErrorBody", endlessWith(404), -1, true, "HTTP status 404", 0},
                      LimitCase{"EndlessRedirectBody", endlessWith(302), -1, false, "", 0}),
    [](const auto& row) { return std::string(row.param.label); });

}  // namespace
