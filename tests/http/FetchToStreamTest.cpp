// The HTTP client and fetchToStream against a real server on 127.0.0.1.
#include <QBuffer>

#include <gtest/gtest.h>

#include <atomic>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "FaultServer.h"
#include "TestServer.h"
#include "update/FetchToStream.h"

using namespace korvalen;
using korvalen::test::FaultServer;
using korvalen::test::TestServer;
using std::chrono::milliseconds;

namespace {

// A response target as the run passes one: an empty memory stream, open for writing.
struct OpenBuffer : QBuffer {
    // QBuffer without an array of its own writes to an internal one, which data() returns wherever
    // the read position stands. ReadWrite lets the same buffer take the body and then be read back
    // by the test.
    OpenBuffer() { open(QIODevice::ReadWrite); }
};

struct Box {
    QString text;
    QString caption;
};

// A run as fetchToStream sees it, recording boxes, client replacements and work events.
class RecordingHost : public WebClientHost {
public:
    // The virtual call resolves to this class's own version, as the object is a RecordingHost by
    // the time the body runs. Making the first client this way gives it the same handlers as later
    // ones and brings clients to 1 before a test does anything.
    explicit RecordingHost(HttpSettings settings = {}) : settings_(std::move(settings)) {
        replaceWebClient();
    }

    // The reference dies with the next replaceWebClient(), so it must be asked for again after a
    // failure, not kept.
    HttpClient& webClient() override { return *client_; }
    void replaceWebClient() override {
        // Assigning destroys the previous client, and with it any handlers a test had set on that
        // one. Handlers must therefore be installed again here, each time; they write to the host,
        // so the record runs on across clients.
        client_ = std::make_unique<HttpClient>(settings_);
        client_->setWorkHandlers({[this](qint64 n) { events.push_back("begin " + std::to_string(n)); },
                                  [this](qint64 n) {
                                      events.push_back("work " + std::to_string(n));
                                      // Counted beside the list because the stopper thread of a
                                      // test polls this number while the transfer runs. The events
                                      // vector has no lock and must not be read from there.
                                      ++workEvents;
                                  },
                                  [this] { events.push_back("end"); }});
        // The check reads the flag at each call, so a stop set from another thread in mid-transfer
        // reaches a client that was made long before.
        client_->setCancelCheck([this] { return stop.load(); });
        ++clients;
    }
    bool stopRequested() const override { return stop.load(); }
    void showDownloadError(const QString& text, const QString& caption) override {
        boxes.push_back({text, caption});
    }
    // The pauses are recorded, not waited for.
    bool pauseBeforeRetry(std::chrono::milliseconds pause) override {
        // Recorded before the stop flag is looked at, so a pause that is refused because of a stop
        // still appears in the list.
        pauses.push_back(pause);
        return !stop.load();
    }

    // Atomic, since a test may set it from a second thread while the client polls it through the
    // cancel check.
    std::atomic<bool> stop{false};
    std::vector<Box> boxes;
    std::vector<std::string> events;
    std::vector<std::chrono::milliseconds> pauses;
    std::atomic<int> workEvents{0};
    // Counts clients made, not failures: the constructor's own is the first, so a run with k
    // replacements ends at 1 + k.
    int clients = 0;

private:
    // Kept so that a replacement gets the same limits and retry count as the client it follows.
    HttpSettings settings_;
    std::unique_ptr<HttpClient> client_;
};

// A local server with one route for each way an answer can go. The stall route blocks a server
// thread on the condition variable below, so the fixture also has to let that thread go when the
// test ends.
class FetchToStream : public ::testing::Test {
protected:
    void SetUp() override {
        // Routes are registered before start() at the end of this method, so no request can meet a
        // half-filled table.
        auto& s = server_.server();
        s.Get("/files.xml",
              [](const httplib::Request&, httplib::Response& r) { r.set_content("<files/>", "text/xml"); });
        s.Get("/missing.bz2", [](const httplib::Request&, httplib::Response& r) {
            r.status = 404;
            r.set_content("not here", "text/plain");
        });
        s.Get("/moved", [](const httplib::Request&, httplib::Response& r) {
            // Sets status 302 and a Location header. The body that follows gives the client
            // something it could wrongly write to the target.
            r.set_redirect("/files.xml");
            r.set_content("moved away", "text/plain");
        });
        s.Get("/unchanged", [](const httplib::Request&, httplib::Response& r) { r.status = 304; });
        s.Get("/broken", [](const httplib::Request&, httplib::Response& r) {
            // The provider announces 1000 bytes, so the client can tell that the 10 it got are not
            // the whole body; without a length, the early end could pass for a complete answer.
            r.set_content_provider(1000, "application/octet-stream",
                                   [](size_t, size_t, httplib::DataSink& sink) {
                                       sink.write("0123456789", 10);
                                       return false;  // the connection ends after 10 of 1000 bytes
                                   });
        });
        s.Get("/big", [](const httplib::Request&, httplib::Response& r) {
            r.set_content_provider(kBig, "application/octet-stream",
                                   [](size_t offset, size_t, httplib::DataSink& sink) {
                                       // The library calls this again with a growing offset until
                                       // the announced size is reached. With 8 MiB and pieces of
                                       // 4096 bytes that makes 2048 calls; the min keeps the last
                                       // piece inside the length should kBig stop being a multiple
                                       // of the piece.
                                       static const std::string chunk(4096, 'x');
                                       const size_t n = std::min(chunk.size(), kBig - offset);
                                       sink.write(chunk.data(), n);
                                       return true;
                                   });
        });
        s.Get("/stall", [this](const httplib::Request&, httplib::Response& r) {
            // Chunked, so no length is announced: the client has the first 3 bytes and no sign of
            // whether more will come.
            r.set_chunked_content_provider("application/octet-stream",
                                           [this](size_t, httplib::DataSink& sink) {
                                               sink.write("abc", 3);
                                               // Holds the response open until the test lets go of the
                                               // server.
                                               std::unique_lock lock(stallLock_);
                                               // The predicate covers spurious wake-ups and also
                                               // the case where the release came before this
                                               // handler began to wait; it then returns at once.
                                               stallEnd_.wait(lock, [this] { return stallReleased_; });
                                               return false;
                                           });
        });
        server_.start();
    }
    // Runs after the test body and before the fixture's members are destroyed. Nothing else sets
    // the flag, so without this a stalled handler would wait for ever and hold its server thread.
    void TearDown() override {
        {
            // The flag changes under the lock so that a handler which has just found it false
            // cannot miss the notification before it sleeps.
            std::lock_guard lock(stallLock_);
            stallReleased_ = true;
        }
        stallEnd_.notify_all();
    }
    // Paths are given without a leading slash, as the base address ends in one: "moved" is seen by
    // the server as "/moved".
    QByteArray url(const char* path) const { return (server_.baseUrl() + QLatin1String(path)).toUtf8(); }

    static constexpr size_t kBig = 8 * 1024 * 1024;
    TestServer server_;
    std::mutex stallLock_;
    std::condition_variable stallEnd_;
    // Guarded by stallLock_, as server threads read it while the test thread sets it.
    bool stallReleased_ = false;
};

// The body is 8 characters long, hence "begin 8" and "work 8". One client at the end shows that a
// success keeps the client it used.
TEST_F(FetchToStream, BodyArrivesAndTargetIsRewound) {
    RecordingHost host;
    OpenBuffer target;
    ASSERT_TRUE(fetchToStream(host, url("files.xml"), target, QStringLiteral("files.xml")));
    // Checked before readAll(), which would itself move the position. A caller can parse the
    // target straight away without seeking.
    EXPECT_EQ(target.pos(), 0);
    EXPECT_EQ(target.readAll(), QByteArray("<files/>"));
    EXPECT_TRUE(host.boxes.empty());
    EXPECT_EQ(host.clients, 1);
    EXPECT_EQ(host.events, (std::vector<std::string>{"begin 8", "work 8", "end"}));
}

TEST_F(FetchToStream, SendsTheFixedUserAgent) {
    RecordingHost host;
    OpenBuffer target;
    ASSERT_TRUE(fetchToStream(host, url("files.xml"), target, QStringLiteral("files.xml")));
    const auto seen = server_.requests();
    ASSERT_EQ(seen.size(), 1u);
    // Written out in full rather than taken from the client's constant, so that a change to the
    // constant fails here.
    EXPECT_EQ(seen[0].userAgent, "Mozilla/5.0 (Windows NT 6.1; WOW64; rv:12.0) Gecko/20100101 Firefox/12.0");
}

// True together with an empty target: the return value alone does not tell a caller that a body
// came. The single recorded path shows that the Location was not requested.
TEST_F(FetchToStream, RedirectIsAnsweredTrueAndNotFollowed) {
    RecordingHost host;
    OpenBuffer target;
    EXPECT_TRUE(fetchToStream(host, url("moved"), target, QStringLiteral("files.xml")));
    EXPECT_EQ(target.size(), 0);
    EXPECT_TRUE(host.boxes.empty());
    EXPECT_EQ(server_.paths(), std::vector<std::string>{"/moved"});
}

// Each failure shows one box naming the display name, and leaves the run with a fresh client; one
// that passes (a body cut short, a refused connection) is first tried again three times, after
// pauses of 1, 2 and 4 seconds (none before the first retry of a cut body), each on a fresh client.
struct FailureCase {
    const char* label;
    const char* path;
    const char* name;
    // Counts the first request too, so it is one more than the number of pauses: 4 attempts go
    // with 3 pauses.
    int attempts;
    std::vector<int> pauses;  // milliseconds
};
void PrintTo(const FailureCase& row, std::ostream* out) {
    *out << row.label;
}
// Joins the fixture's server and url() with a table row, so each row gets a fresh server and an
// empty request log.
class FetchFailure : public FetchToStream, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(FetchFailure, ShowsOneBoxAndReplacesTheClient) {
    RecordingHost host;
    OpenBuffer target;
    // A path that starts with a colon marks the row that must not reach the test server; its
    // address names a loopback port where no listener is expected, so the connection is refused.
    const QByteArray address =
        GetParam().path[0] == ':' ? QByteArray("http://127.0.0.1:1/x.bz2") : url(GetParam().path);
    EXPECT_FALSE(fetchToStream(host, address, target, QString::fromUtf8(GetParam().name)));
    ASSERT_EQ(host.boxes.size(), 1u);
    EXPECT_EQ(host.boxes[0].text,
              QStringLiteral("Could not download file ") + QString::fromUtf8(GetParam().name));
    EXPECT_EQ(host.boxes[0].caption, QStringLiteral("Error"));
    const int attempts = GetParam().attempts;
    // Every failed attempt replaces the client, the last one included: a 404 ends with 2 clients,
    // a body cut short four times with 5.
    EXPECT_EQ(host.clients, 1 + attempts);
    std::vector<milliseconds> pauses;
    for (const int pause : GetParam().pauses) {
        pauses.emplace_back(pause);
    }
    EXPECT_EQ(host.pauses, pauses);
    // The refused address is skipped here because its attempts leave no trace in this server's
    // log; for that row the pauses and the client count stand in.
    if (address.startsWith(server_.baseUrl().toUtf8())) {
        EXPECT_EQ(server_.paths().size(), std::size_t(attempts));
    }
}

// In the CutShort row the 0 takes the place of the first second and the later pauses keep their
// size, so the list is 0, 2000, 4000 and not 0, 1000, 2000. The 304 fails without a retry, unlike
// the 302 above, which counts as success.
INSTANTIATE_TEST_SUITE_P(Statuses, FetchFailure,
                         ::testing::Values(FailureCase{"NotFound", "missing.bz2", "data\\missing", 1, {}},
                                           FailureCase{"NotModified", "unchanged", "files.xml", 1, {}},
                                           FailureCase{"CutShort", "broken", "broken", 4, {0, 2000, 4000}},
                                           FailureCase{
                                               "Refused", ":refused", "files.xml", 4, {1000, 2000, 4000}}),
                         [](const auto& row) { return std::string(row.param.label); });

// The 404 carries the text "not here", so a size of 0 means that it was dropped and not that there
// was nothing to write.
TEST_F(FetchToStream, ErrorBodyNeverReachesTheTarget) {
    RecordingHost host;
    OpenBuffer target;
    EXPECT_FALSE(fetchToStream(host, url("missing.bz2"), target, QStringLiteral("x")));
    EXPECT_EQ(target.size(), 0);
}

TEST_F(FetchToStream, BodyCutShortKeepsWhatArrived) {
    RecordingHost host;
    OpenBuffer target;
    EXPECT_FALSE(fetchToStream(host, url("broken"), target, QStringLiteral("broken")));
    // The route sends the same 10 bytes at every attempt. Ten bytes here, not 40, show that a
    // retry does not append its answer to what an earlier one left.
    EXPECT_EQ(target.data(), QByteArray("0123456789"));
}

TEST_F(FetchToStream, TwoFailuresInARowThenWorkEventsOnTheNewClient) {
    RecordingHost host;
    OpenBuffer target;
    EXPECT_FALSE(fetchToStream(host, url("missing.bz2"), target, QStringLiteral("a")));
    EXPECT_FALSE(fetchToStream(host, url("missing.bz2"), target, QStringLiteral("b")));
    EXPECT_EQ(host.boxes.size(), 2u);
    EXPECT_EQ(host.clients, 3);
    // Clears what the first client and the failed requests recorded, so the list checked below can
    // come only from the client made after the second failure.
    host.events.clear();
    EXPECT_TRUE(fetchToStream(host, url("files.xml"), target, QStringLiteral("files.xml")));
    EXPECT_EQ(host.events, (std::vector<std::string>{"begin 8", "work 8", "end"}));
}

// With the stop set beforehand the call still answers false and still replaces the client once,
// hence 2; only the box is left out.
TEST_F(FetchToStream, StopRequestSuppressesTheBox) {
    RecordingHost host;
    host.stop = true;
    OpenBuffer target;
    EXPECT_FALSE(fetchToStream(host, url("missing.bz2"), target, QStringLiteral("x")));
    EXPECT_TRUE(host.boxes.empty());
    EXPECT_EQ(host.clients, 2);
}

TEST_F(FetchToStream, StopRequestBreaksOffAStalledTransfer) {
    RecordingHost host;
    OpenBuffer target;
    std::thread stopper([&] {
        // Waits for the first work event, so the stop falls in the middle of a transfer that has
        // delivered bytes, not before it began.
        while (host.workEvents.load() == 0) {
            std::this_thread::yield();
        }
        host.stop = true;
    });
    EXPECT_FALSE(fetchToStream(host, url("stall"), target, QStringLiteral("x")));
    // The thread holds references to host, so it must have ended before host goes out of scope.
    stopper.join();
    EXPECT_TRUE(host.boxes.empty());
}

// After the first 3 bytes nothing more arrives, which falls below 1 byte a second over the
// one-second window. The stall is released only in TearDown, so the client itself has to end the
// request. No stop was asked for, so the box is shown.
TEST_F(FetchToStream, StalledServerIsAbandonedByTheLowSpeedLimit) {
    HttpSettings settings;
    settings.lowSpeedTime = std::chrono::seconds(1);
    settings.lowSpeedLimitBytesPerSecond = 1;
    settings.retries = 0;  // the minimum rate alone: a retry would meet the same stall
    RecordingHost host(settings);
    OpenBuffer target;
    EXPECT_FALSE(fetchToStream(host, url("stall"), target, QStringLiteral("stalled")));
    EXPECT_EQ(host.boxes.size(), 1u);
}

TEST_F(FetchToStream, WorkEventsAreCoalescedAndEndWithTheWholeCount) {
    HttpSettings settings;
    settings.workEventInterval = std::chrono::hours(1);  // only the first and the final count pass
    RecordingHost host(settings);
    OpenBuffer target;
    ASSERT_TRUE(fetchToStream(host, url("big"), target, QStringLiteral("big")));
    EXPECT_EQ(target.size(), static_cast<qint64>(kBig));
    // An ASSERT, as the lines below index from the end and need the list to be long enough.
    ASSERT_GE(host.events.size(), 3u);
    EXPECT_EQ(host.events.front(), "begin " + std::to_string(kBig));
    EXPECT_EQ(host.events[host.events.size() - 2], "work " + std::to_string(kBig));
    EXPECT_EQ(host.events.back(), "end");
    // At most the first count and the final one: the counts between fall inside the hour and are
    // held back, however many pieces the 8 MiB arrive in.
    EXPECT_LE(host.workEvents.load(), 2);
}

// The work handlers are blocking hand-overs that rethrow what the GUI step threw. Such an error
// must not unwind through libcurl: it reaches the caller of get() as it was thrown, and the client
// serves the next request.
struct HandlerFault : std::runtime_error {
    using std::runtime_error::runtime_error;
};
enum class Throwing { Begin, Work, CancelCheck };
// Serves twice: for failure messages of the test framework and, further down, for the test names,
// so each text must stay a valid name part without spaces.
void PrintTo(Throwing where, std::ostream* out) {
    *out << (where == Throwing::Begin ? "Begin" : where == Throwing::Work ? "Work" : "CancelCheck");
}
class HandlerThrows : public FetchToStream, public ::testing::WithParamInterface<Throwing> {};

// Each parameter arms one of three callbacks and leaves the others harmless. The 8 MiB body keeps
// the transfer going long enough for the work handler and the cancel check to be called.
TEST_P(HandlerThrows, ReachesTheCallerAndLeavesTheClientUsable) {
    const Throwing where = GetParam();
    HttpClient client;
    const auto fault = [](const char* what) { throw HandlerFault(what); };
    client.setWorkHandlers({[&](qint64) {
                                if (where == Throwing::Begin) {
                                    fault("begin");
                                }
                            },
                            [&](qint64) {
                                if (where == Throwing::Work) {
                                    fault("work");
                                }
                            },
                            {}});
    client.setCancelCheck([&] {
        if (where == Throwing::CancelCheck) {
            fault("cancel check");
        }
        // False lets the transfer go on, so in the CancelCheck case the exception is what ends it,
        // not an ordinary cancel.
        return false;
    });
    OpenBuffer first;
    EXPECT_THROW(client.get(url("big"), first), HandlerFault);

    // The armed callbacks would throw again in the second request, so they are removed first. What
    // is left to test is the client's own state: an error kept from the first transfer must not
    // surface again.
    client.setWorkHandlers({});
    client.setCancelCheck({});
    OpenBuffer second;
    EXPECT_EQ(client.get(url("files.xml"), second), HttpClient::Result::Body);
    EXPECT_EQ(second.data(), QByteArray("<files/>"));
}

INSTANTIATE_TEST_SUITE_P(Handlers, HandlerThrows,
                         ::testing::Values(Throwing::Begin, Throwing::Work, Throwing::CancelCheck),
                         [](const auto& row) {
                             std::ostringstream name;
                             PrintTo(row.param, &name);
                             return name.str();
                         });

// An error of the run's own (a hand-over that failed) is no failed download: no box, no new client.
TEST_F(FetchToStream, HandlerErrorPassesThroughWithoutABox) {
    RecordingHost host;
    // Takes the place of the recording handlers on the current client. Had fetchToStream treated
    // the error as a failed download, the host would have made a second client and the count below
    // would be 2.
    host.webClient().setWorkHandlers({[](qint64) { throw HandlerFault("begin"); }, {}, {}});
    OpenBuffer target;
    EXPECT_THROW(fetchToStream(host, url("files.xml"), target, QStringLiteral("files.xml")), HandlerFault);
    EXPECT_TRUE(host.boxes.empty());
    EXPECT_EQ(host.clients, 1);
}

// Retries against a server that cuts the first answer of each file half-way: at once, as the link
// failed and not the server; with ranges the second request asks for the rest (If-Range: the first
// answer's ETag) and not a byte comes twice; without them it starts again and the target holds
// the body once.
TEST(FetchRetry, ContinuesWhereTheServerOffersRangesElseStartsOver) {
    // An even length, so the cut at half falls on exactly 50000 bytes, the offset expected in the
    // Range header.
    const std::string body(100000, 'r');
    for (const bool ranges : {true, false}) {
        // A new server for each turn: its request list, byte count and memory of first answers
        // must start empty.
        FaultServer server;
        server.offerRanges(ranges);
        server.resetFirstAnswers(true);
        server.route("/big.bz2", FaultServer::Reply::ok(body));
        RecordingHost host;
        OpenBuffer target;
        ASSERT_TRUE(fetchToStream(host, QByteArray::fromStdString(server.url("big.bz2")), target,
                                  QStringLiteral("big")))
            << ranges;
        EXPECT_EQ(target.data().toStdString(), body);
        EXPECT_TRUE(host.boxes.empty());
        EXPECT_EQ(host.pauses, std::vector<milliseconds>{milliseconds(0)});
        const auto seen = server.requests();
        ASSERT_EQ(seen.size(), 2u);
        EXPECT_EQ(seen[0].headers.count("range"), 0u);
        if (ranges) {
            EXPECT_EQ(seen[1].headers.at("range"), "bytes=50000-");
            // An opening quote shows that the validator is a strong ETag; a weak one would start
            // with W/ and a date with a letter, and a weak tag may not be used in If-Range.
            EXPECT_EQ(seen[1].headers.at("if-range").front(), '"');
            // 50000 bytes from the first answer and 50000 from the second make 100000. Without
            // ranges the second answer is whole, which makes 150000.
            EXPECT_EQ(server.bodyBytes(), body.size());
        } else {
            EXPECT_EQ(seen[1].headers.count("range"), 0u);
            EXPECT_EQ(server.bodyBytes(), body.size() + body.size() / 2);
        }
    }
}

// A server's Retry-After sets the pause when it is longer than the rule's, up to 30 seconds.
TEST(FetchRetry, RetryAfterIsHonouredUpToThirtySeconds) {
    struct Row {
        int status;
        const char* retryAfter;  // nullptr: none
        milliseconds pause;
    };
    // The rule's first pause is 1000 ms and the longer of the two counts: "7" gives 7000, "100" is
    // cut from 100000 to 30000, and "0" cannot shorten the pause below 1000.
    for (const Row& row : {Row{429, "7", milliseconds(7000)}, Row{503, "100", milliseconds(30000)},
                           Row{503, nullptr, milliseconds(1000)}, Row{500, "0", milliseconds(1000)}}) {
        FaultServer server;
        FaultServer::Reply busy = FaultServer::Reply::status(row.status, "busy");
        if (row.retryAfter != nullptr) {
            busy.headers.emplace_back("Retry-After", row.retryAfter);
        }
        // The replies are given in turn: the first request is turned away and the second gets the
        // body, so exactly one pause is expected.
        server.route("/x", {busy, FaultServer::Reply::ok("at last")});
        RecordingHost host;
        OpenBuffer target;
        ASSERT_TRUE(
            fetchToStream(host, QByteArray::fromStdString(server.url("x")), target, QStringLiteral("x")));
        EXPECT_EQ(target.data(), QByteArray("at last"));
        EXPECT_EQ(host.pauses, std::vector<milliseconds>{row.pause}) << row.status;
    }
}

// What the target holds of an earlier answer is continued when its validator still holds; else the
// whole body replaces it, also when the bytes held run past the end.
TEST(FetchRetry, WhatTheTargetHoldsIsContinuedOrReplaced) {
    FaultServer server;
    server.offerRanges(true);
    server.route("/x", FaultServer::Reply::ok("0123456789"));
    const QByteArray address = QByteArray::fromStdString(server.url("x"));
    QByteArray tag;
    {
        // A first, plain fetch learns the validator that this server gives the body. The rows
        // below use the same server, so the tag is still current for them.
        RecordingHost host;
        OpenBuffer probe;
        FetchOptions options;
        options.answered = [&tag](const HttpAnswer& answer) { tag = answer.validator; };
        ASSERT_TRUE(fetchToStream(host, address, probe, QStringLiteral("x"), options));
    }
    struct Row {
        const char* label;
        QByteArray held;
        QByteArray validator;
        std::size_t requests;
    };
    // "Current" holds 4 of 10 bytes and needs only the rest. "Stale" has a tag that no longer
    // matches, so the same request brings the whole body. "PastTheEnd" asks from byte 12 of a
    // 10-byte body, a range that cannot be met, so a second request fetches it from the start.
    for (const Row& row : {Row{"Current", "0123", tag, 1}, Row{"Stale", "abcd", "\"stale\"", 1},
                           Row{"PastTheEnd", "0123456789xy", tag, 2}}) {
        // The log already holds the first fetch and the earlier rows, so each row is judged by the
        // difference.
        const std::size_t before = server.requests().size();
        RecordingHost host;
        OpenBuffer target;
        // Writing leaves the position behind the bytes held, and the offset passed in resume is
        // that same length. The two must agree, or the continued body would not join on.
        target.write(row.held);
        FetchOptions options;
        options.resume = HttpResume{row.held.size(), row.validator};
        ASSERT_TRUE(fetchToStream(host, address, target, QStringLiteral("x"), options)) << row.label;
        EXPECT_EQ(target.data(), QByteArray("0123456789")) << row.label;
        EXPECT_EQ(server.requests().size() - before, row.requests) << row.label;
        // The second request of "PastTheEnd" is a fresh start and not a retry after a failure, so
        // no pause comes before it.
        EXPECT_TRUE(host.pauses.empty()) << row.label;
    }
}

// Uses the client directly, without a host, as the box that a user sees does not carry the status;
// the exception's text does.
TEST(HttpClient, ErrorNamesTheStatus) {
    TestServer server;
    server.server().Get("/gone", [](const httplib::Request&, httplib::Response& r) { r.status = 410; });
    server.start();
    HttpClient client;
    OpenBuffer target;
    try {
        client.get((server.baseUrl() + QStringLiteral("gone")).toUtf8(), target);
        // Reached only if get() returns normally; without it a missing exception would let the
        // test pass.
        FAIL() << "no error";
    } catch (const HttpError& e) {
        EXPECT_NE(std::string(e.what()).find("410"), std::string::npos) << e.what();
    }
}

}  // namespace
