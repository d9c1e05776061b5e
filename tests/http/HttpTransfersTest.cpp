// Concurrent transfers against the fault server on 127.0.0.1, and over HTTP/2 against nginx.
#include <sys/stat.h>

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <optional>
#include <set>
#include <thread>

#include "FaultServer.h"
#include "TestNginx.h"
#include "platform/CurlEasySetup.h"
#include "platform/HttpTransfers.h"

using namespace korvalen;
using namespace std::chrono_literals;
using korvalen::test::FaultServer;
using Reply = FaultServer::Reply;
using Result = HttpTransfers::Result;

namespace {

struct OpenBuffer : QBuffer {
    OpenBuffer() { open(QIODevice::ReadWrite); }
};

// Runs the engine until nothing is pending; the outcomes by id, each exactly once.
std::map<HttpTransfers::Id, HttpTransfers::Outcome> runAll(HttpTransfers& engine) {
    std::map<HttpTransfers::Id, HttpTransfers::Outcome> outcomes;
    while (engine.pending() > 0) {
        for (HttpTransfers::Outcome& outcome : engine.runUntilAnyDone()) {
            const HttpTransfers::Id id = outcome.id;
            EXPECT_TRUE(outcomes.emplace(id, std::move(outcome)).second) << "two outcomes for " << id;
        }
    }
    return outcomes;
}

HttpSettings settingsFor(int transfers, int connections) {
    HttpSettings settings;
    settings.maxTransfers = transfers;
    settings.maxConnections = connections;
    return settings;
}

HttpTransfers::Request into(const QByteArray& url, QIODevice& target) {
    HttpTransfers::Request request;
    request.url = url;
    request.target = &target;
    return request;
}

std::string bodyOf(int i) {
    return "file " + std::to_string(i) + std::string(static_cast<std::size_t>(i) * 100, 'a' + i % 26);
}

class Transfers : public ::testing::Test {
protected:
    QByteArray url(const std::string& path) const { return QByteArray::fromStdString(server_.url(path)); }
    HttpTransfers::Request to(const std::string& path, QIODevice& target) const {
        return into(url(path), target);
    }

    FaultServer server_;
};

TEST_F(Transfers, OneFailureAmongManyIsReportedForThatRequestAlone) {
    constexpr int kFiles = 24;
    server_.setDelay(20ms);
    for (int i = 0; i < kFiles; ++i) {
        server_.route("/f" + std::to_string(i),
                      i == 7 ? Reply::status(404, "not here") : Reply::ok(bodyOf(i)));
    }
    HttpTransfers engine(settingsFor(4, 4));
    std::vector<OpenBuffer> targets(kFiles);
    std::vector<HttpTransfers::Id> ids;
    for (int i = 0; i < kFiles; ++i) {
        ids.push_back(engine.submit(to("f" + std::to_string(i), targets[i])));
    }
    const auto outcomes = runAll(engine);
    ASSERT_EQ(outcomes.size(), static_cast<std::size_t>(kFiles));
    for (int i = 0; i < kFiles; ++i) {
        const HttpTransfers::Outcome& outcome = outcomes.at(ids[i]);
        if (i == 7) {
            EXPECT_EQ(outcome.result, Result::Failed);
            EXPECT_EQ(outcome.httpStatus, 404);
            EXPECT_NE(outcome.error.find("/f7: HTTP status 404"), std::string::npos) << outcome.error;
            EXPECT_EQ(targets[i].size(), 0);
        } else {
            EXPECT_EQ(outcome.result, Result::Body) << i << ": " << outcome.error;
            EXPECT_EQ(targets[i].data().toStdString(), bodyOf(i));
            EXPECT_EQ(outcome.bytes, static_cast<qint64>(bodyOf(i).size()));
        }
    }
}

// What the run does at its first failure: cancel the rest, and see each of them end exactly once
// without a further byte reaching its target.
TEST_F(Transfers, CancelAllAfterTheFirstFailureEndsEveryOtherRequest) {
    server_.route("/fails", Reply::status(500, "broken"));
    server_.route("/stalls", Reply::stall("first part"));
    server_.route("/slow", Reply::ok("slow body").after(10s));
    HttpTransfers engine(settingsFor(3, 3));
    OpenBuffer failing, stalled, slow, queued;
    HttpTransfers::Id failId = 0;
    HttpTransfers::Id queuedId = 0;
    auto stalling = to("stalls", stalled);
    // Once the stalled body has begun, the failing request goes out (and one more waits behind it).
    stalling.progress = [&](qint64, qint64) {
        if (failId == 0) {
            failId = engine.submit(to("fails", failing));
            queuedId = engine.submit(to("fails", queued));
        }
    };
    const auto stallId = engine.submit(stalling);
    engine.submit(to("slow", slow));

    std::vector<HttpTransfers::Outcome> first;
    while (first.empty()) {
        first = engine.runUntilAnyDone();
    }
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].id, failId);
    EXPECT_EQ(first[0].result, Result::Failed);
    engine.cancelAll();
    const auto rest = engine.runUntilAnyDone();
    ASSERT_EQ(rest.size(), 3u);
    for (const auto& outcome : rest) {
        EXPECT_EQ(outcome.result, Result::Cancelled);
        EXPECT_NE(outcome.error.find("cancelled"), std::string::npos);
    }
    EXPECT_EQ(rest.front().id, stallId);  // in the order of submission
    EXPECT_EQ(rest.back().id, queuedId);
    EXPECT_EQ(engine.pending(), 0u);
    EXPECT_TRUE(engine.runUntilAnyDone().empty());
    EXPECT_EQ(stalled.data(), QByteArray("first part"));
    EXPECT_EQ(slow.size(), 0);
    EXPECT_EQ(queued.size(), 0);
    const auto paths = server_.paths();
    EXPECT_EQ(std::count(paths.begin(), paths.end(), "/fails"), 1);  // the queued one never went out
}

TEST_F(Transfers, CompletionFollowsTheServerButOneAtATimeFollowsSubmission) {
    server_.route("/slow", Reply::ok("slow").after(300ms));
    server_.route("/fast", Reply::ok("fast"));
    for (const int transfers : {2, 1}) {
        HttpTransfers engine(settingsFor(transfers, transfers));
        OpenBuffer slow, fast;
        const auto slowId = engine.submit(to("slow", slow));
        const auto fastId = engine.submit(to("fast", fast));
        std::vector<HttpTransfers::Id> order;
        while (engine.pending() > 0) {
            for (const auto& outcome : engine.runUntilAnyDone()) {
                EXPECT_EQ(outcome.result, Result::Body);
                order.push_back(outcome.id);
            }
        }
        const std::vector<HttpTransfers::Id> expected =
            transfers == 1 ? std::vector{slowId, fastId} : std::vector{fastId, slowId};
        EXPECT_EQ(order, expected) << transfers << " at once";
    }
}

TEST_F(Transfers, ProgressIsCoalescedAndEndsWithTheWholeCount) {
    const std::string big(3 << 20, 'b');
    server_.route("/big", Reply::ok(big));
    server_.route("/empty", Reply::ok(""));
    server_.route("/missing", Reply::status(404, "not here"));
    HttpSettings settings;
    settings.workEventInterval = std::chrono::hours(1);  // only the first and the final count pass
    HttpTransfers engine(settings);
    std::map<std::string, std::vector<std::pair<qint64, qint64>>> seen;
    std::vector<OpenBuffer> targets(3);
    int i = 0;
    for (const char* path : {"big", "empty", "missing"}) {
        auto request = to(path, targets[i++]);
        request.progress = [&seen, path](qint64 received, qint64 announced) {
            seen[path].emplace_back(received, announced);
        };
        engine.submit(request);
    }
    runAll(engine);
    const qint64 size = static_cast<qint64>(big.size());
    ASSERT_EQ(seen["big"].size(), 2u);
    EXPECT_LT(seen["big"].front().first, size);
    EXPECT_EQ(seen["big"].front().second, size);
    EXPECT_EQ(seen["big"].back(), std::make_pair(size, size));
    EXPECT_EQ(seen["empty"], (std::vector<std::pair<qint64, qint64>>{{0, 0}}));
    EXPECT_EQ(seen.count("missing"), 0u);  // an error body is no progress
}

// The last report comes once the whole body is there: a cancel from it is too late, and the
// request still has its body.
TEST_F(Transfers, CancelFromTheLastReportLeavesTheBody) {
    const std::string big(1 << 20, 'b');
    server_.route("/big", Reply::ok(big));
    HttpSettings settings;
    settings.workEventInterval = std::chrono::hours(1);
    HttpTransfers engine(settings);
    OpenBuffer target;
    auto request = to("big", target);
    HttpTransfers::Id id = 0;
    request.progress = [&](qint64 received, qint64 announced) {
        if (received == announced) {
            engine.cancel(id);
        }
    };
    id = engine.submit(request);
    EXPECT_EQ(runAll(engine).at(id).result, Result::Body);
    EXPECT_EQ(target.size(), static_cast<qint64>(big.size()));
}

// A throwing callback fails its own request and nothing else; what it threw comes back.
TEST_F(Transfers, WhatACallbackThrowsFailsItsRequestAndIsKept) {
    server_.routeOthers([](const std::string& path) { return Reply::ok(path + std::string(5000, '.')); });
    HttpTransfers engine;
    OpenBuffer plain, progressing;
    HttpTransfers::Request sinking;
    sinking.url = url("sink");
    sinking.sink = [](const char*, qint64) { throw std::runtime_error("disk full"); };
    const auto sinkId = engine.submit(sinking);
    auto throwing = to("progress", progressing);
    throwing.progress = [](qint64, qint64) { throw std::logic_error("bad hand-over"); };
    const auto progressId = engine.submit(throwing);
    const auto plainId = engine.submit(to("plain", plain));

    const auto outcomes = runAll(engine);
    const auto& sink = outcomes.at(sinkId);
    EXPECT_EQ(sink.result, Result::Failed);
    EXPECT_NE(sink.error.find("disk full"), std::string::npos) << sink.error;
    EXPECT_THROW(std::rethrow_exception(sink.exception), std::runtime_error);
    const auto& progress = outcomes.at(progressId);
    EXPECT_EQ(progress.result, Result::Failed);
    EXPECT_THROW(std::rethrow_exception(progress.exception), std::logic_error);
    EXPECT_EQ(outcomes.at(plainId).result, Result::Body);
    EXPECT_FALSE(outcomes.at(plainId).exception);
}

TEST_F(Transfers, CancellingOneRequestLeavesTheOthersRunning) {
    server_.route("/stalls", Reply::stall("abc"));
    server_.route("/a", Reply::ok(std::string(200000, 'a')));
    server_.route("/b", Reply::ok("b").after(100ms));
    HttpTransfers engine(settingsFor(3, 3));
    OpenBuffer stalled, a, b, never;
    const auto stallId = engine.submit(to("stalls", stalled));
    auto first = to("a", a);
    // A callback may cancel another request; it ends at once, without a further byte.
    first.progress = [&engine, stallId](qint64, qint64) { engine.cancel(stallId); };
    const auto aId = engine.submit(first);
    const auto bId = engine.submit(to("b", b));
    const auto neverId = engine.submit(to("a", never));
    engine.cancel(neverId);  // queued: it never goes out

    const auto outcomes = runAll(engine);
    EXPECT_EQ(outcomes.at(stallId).result, Result::Cancelled);
    EXPECT_EQ(outcomes.at(aId).result, Result::Body);
    EXPECT_EQ(outcomes.at(bId).result, Result::Body);
    EXPECT_EQ(outcomes.at(neverId).result, Result::Cancelled);
    EXPECT_EQ(stalled.data(), QByteArray("abc").left(stalled.size()));
    EXPECT_EQ(never.size(), 0);
    const auto paths = server_.paths();
    EXPECT_EQ(std::count(paths.begin(), paths.end(), "/a"), 1);
}

// The stop check ends transfers that the network never finishes; no time bound is asserted, only
// that the call returns with every request cancelled.
TEST_F(Transfers, StopCheckEndsStalledTransfers) {
    server_.route("/stalls", Reply::stall());
    server_.route("/late", Reply::ok("late").after(1h));
    HttpTransfers engine(settingsFor(2, 2));
    std::atomic<bool> stop{false};
    engine.setStopCheck([&stop] { return stop.load(); });
    OpenBuffer stalled, late, queued;
    engine.submit(to("stalls", stalled));
    engine.submit(to("late", late));
    engine.submit(to("stalls", queued));
    std::thread stopper([&] {
        while (server_.requests().size() < 2) {
            std::this_thread::yield();
        }
        stop = true;
        engine.wake();
    });
    const auto outcomes = engine.runUntilAnyDone();
    stopper.join();
    ASSERT_EQ(outcomes.size(), 3u);
    for (const auto& outcome : outcomes) {
        EXPECT_EQ(outcome.result, Result::Cancelled);
    }
    EXPECT_EQ(engine.pending(), 0u);
}

// A server that closes every connection after its answer, as small servers do: new connections are
// opened two at a time, never all at once, so that its listen queue does not overflow (a dropped
// connection waits a second or more for its retry). A request counts as open at the server until
// its answer has gone out, which may still be the case for the two whose answers let the next two
// connections start: hence four, against the eight that the limits would allow.
TEST_F(Transfers, NewConnectionsAreOpenedTwoAtATime) {
    constexpr int kFiles = 16;
    server_.setDelay(30ms);
    server_.routeOthers(
        [](const std::string& path) { return Reply::shorterThanAnnounced(path, path.size()); });
    HttpTransfers engine(settingsFor(8, 8));
    std::vector<OpenBuffer> targets(kFiles);
    for (int i = 0; i < kFiles; ++i) {
        engine.submit(to("n" + std::to_string(i), targets[i]));
    }
    for (const auto& [id, outcome] : runAll(engine)) {
        EXPECT_EQ(outcome.result, Result::Body) << outcome.error;
    }
    EXPECT_EQ(server_.connections(), kFiles) << "every answer closed its connection";
    EXPECT_LE(server_.peakOpen(), 4);
    EXPECT_GE(server_.peakOpen(), 2);
}

// The number of requests open at the server at once, and the connections they came on, against the
// two limits.
struct Limits {
    const char* label;
    int transfers;
    int connections;
    int most;   // the peak may not pass this...
    int least;  // ...and must reach this
};
void PrintTo(const Limits& row, std::ostream* out) {
    *out << row.label;
}
class TransferLimits : public Transfers, public ::testing::WithParamInterface<Limits> {};

TEST_P(TransferLimits, PeakOpenAndConnectionsStayWithinTheSettings) {
    const Limits& limits = GetParam();
    constexpr int kFiles = 24;
    server_.setDelay(30ms);
    server_.routeOthers([](const std::string& path) { return Reply::ok(path); });
    HttpTransfers engine(settingsFor(limits.transfers, limits.connections));
    std::vector<OpenBuffer> targets(kFiles);
    for (int i = 0; i < kFiles; ++i) {
        engine.submit(to("n" + std::to_string(i), targets[i]));
    }
    long opened = 0;
    for (const auto& [id, outcome] : runAll(engine)) {
        EXPECT_EQ(outcome.result, Result::Body) << outcome.error;
        opened += outcome.newConnections;
    }
    EXPECT_LE(server_.peakOpen(), limits.most);
    EXPECT_GE(server_.peakOpen(), limits.least);
    // Kept alive: the connections are opened once, not once per request.
    EXPECT_LE(server_.connections(), limits.connections);
    EXPECT_EQ(opened, server_.connections());
    const auto seen = server_.requests();
    ASSERT_EQ(seen.size(), static_cast<std::size_t>(kFiles));
    if (limits.transfers == 1) {
        for (int i = 0; i < kFiles; ++i) {
            EXPECT_EQ(seen[i].path, "/n" + std::to_string(i));  // one after the other, in order
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Settings, TransferLimits,
                         ::testing::Values(Limits{"OneAtATime", 1, 1, 1, 1},
                                           Limits{"FourOnFourConnections", 4, 8, 4, 2},
                                           Limits{"EightOnTwoConnections", 8, 2, 2, 2}),
                         [](const auto& row) { return std::string(row.param.label); });

// How each kind of answer ends, as HttpClient::get classifies it, and whether a failure is one that
// passes (worth another attempt).
struct Case {
    const char* label;
    Reply reply;
    qint64 bodyLimit;
    Result result;
    long status;
    const char* error;  // a part of the error text; "" for none
    std::string target;
    bool targetIsPrefix = false;  // what arrives before the client gives up is a part of target
    bool transient = false;
};
void PrintTo(const Case& row, std::ostream* out) {
    *out << row.label;
}
class Classification : public Transfers, public ::testing::WithParamInterface<Case> {};

TEST_P(Classification, EndsAsHttpClientWould) {
    const Case& row = GetParam();
    server_.route("/x", row.reply);
    HttpSettings settings;
    settings.lowSpeedTime = 1s;  // the default minimum rate (1 KB/s), over a short window
    HttpTransfers engine(settings);
    OpenBuffer target;
    auto request = to("x", target);
    request.bodyLimit = row.bodyLimit;
    const HttpTransfers::Id id = engine.submit(request);
    const auto outcomes = runAll(engine);
    const HttpTransfers::Outcome& outcome = outcomes.at(id);
    EXPECT_EQ(outcome.result, row.result) << outcome.error;
    EXPECT_EQ(outcome.httpStatus, row.status);
    if (*row.error == '\0') {
        EXPECT_EQ(outcome.error, "");
    } else {
        EXPECT_NE(outcome.error.find(row.error), std::string::npos) << outcome.error;
    }
    const std::string arrived = target.data().toStdString();
    if (row.targetIsPrefix) {
        EXPECT_FALSE(arrived.empty());
        EXPECT_EQ(row.target.substr(0, arrived.size()), arrived);
        EXPECT_LT(arrived.size(), row.target.size());
    } else {
        EXPECT_EQ(arrived, row.target);
    }
    EXPECT_EQ(outcome.bytes, static_cast<qint64>(arrived.size()));
    if (outcome.result == Result::Failed) {
        EXPECT_EQ(isTransient(outcome.failure), row.transient);
    }
}

const std::string kThousand(1000, 'k');

INSTANTIATE_TEST_SUITE_P(
    Answers, Classification,
    ::testing::Values(
        Case{"Body", Reply::ok("hello"), -1, Result::Body, 200, "", "hello"},
        Case{"EmptyBody", Reply::ok(""), -1, Result::Body, 200, "", ""},
        Case{"Redirect", Reply::redirect("/elsewhere"), -1, Result::Redirect, 302, "", ""},
        Case{"RedirectWithHugeBody",
             [] {
                 Reply r = Reply::redirect("/elsewhere", 301);
                 r.body = std::string(1 << 20, 'r');
                 return r;
             }(),
             -1, Result::Redirect, 301, "", ""},
        Case{"NotFound", Reply::status(404, "not here"), -1, Result::Failed, 404, "HTTP status 404", ""},
        Case{"NotModified", Reply::status(304), -1, Result::Failed, 304, "HTTP status 304", ""},
        Case{"Forbidden", Reply::status(403, "no"), -1, Result::Failed, 403, "HTTP status 403", ""},
        Case{"ServerError", Reply::status(503, "later"), -1, Result::Failed, 503, "HTTP status 503", "",
             false, true},
        Case{"TooManyRequests", Reply::status(429, "later"), -1, Result::Failed, 429, "HTTP status 429", "",
             false, true},
        Case{"ShorterThanAnnounced", Reply::shorterThanAnnounced("0123456789", 1000), -1, Result::Failed, 200,
             "Transferred a partial file", "0123456789", false, true},
        Case{"ResetMidBody", Reply::reset("0123456789", 1000), -1, Result::Failed, 200, "Connection reset",
             "0123456789", false, true},
        Case{"LongerThanAnnounced", Reply::longerThanAnnounced("0123456789ABCDEF", 10), -1, Result::Body, 200,
             "", "0123456789"},
        Case{"AtTheCap", Reply::ok(kThousand), 1000, Result::Body, 200, "", kThousand},
        Case{"AnnouncedOverTheCap", Reply::ok(kThousand), 999, Result::Failed, 200,
             "announces 1000 bytes, more than the limit of 999", ""},
        Case{"EndlessBodyOverTheCap", Reply::endless(), 100000, Result::Failed, 200,
             "longer than the limit of 100000 bytes", std::string(100000, 'x')},
        Case{"TrickleBelowTheMinimumRate", Reply::trickle("abcdefghijklmnopqrstuvwxyz", 10), -1,
             Result::Failed, 200, "too slow", "abcdefghijklmnopqrstuvwxyz", true, true},
        Case{"StallAfterTheHeaders", Reply::stall("abc"), -1, Result::Failed, 200, "too slow", "abc", false,
             true},
        Case{"TrickleAboveTheMinimumRate", Reply::trickle(std::string(6000, 't'), 20000), -1, Result::Body,
             200, "", std::string(6000, 't')}),
    [](const auto& row) { return std::string(row.param.label); });

// The minimum useful rate holds for the transfers together: six that share one link, each well
// below the rate alone, all arrive; when none of them moves, every one fails as timed out.
TEST_F(Transfers, MinimumRateHoldsForAllTransfersTogether) {
    constexpr int kFiles = 6;
    server_.shareLink(30000);
    server_.routeOthers([](const std::string& path) { return Reply::ok(std::string(10000, path.back())); });
    HttpSettings settings = settingsFor(kFiles, kFiles);
    settings.lowSpeedLimitBytesPerSecond = 10000;  // each transfer gets about 5000 a second
    settings.lowSpeedTime = 1s;
    HttpTransfers engine(settings);
    std::vector<OpenBuffer> targets(kFiles);
    for (int i = 0; i < kFiles; ++i) {
        engine.submit(to("s" + std::to_string(i), targets[i]));
    }
    for (const auto& [id, outcome] : runAll(engine)) {
        EXPECT_EQ(outcome.result, Result::Body) << outcome.error;
    }
    EXPECT_GT(server_.peakOpen(), 1);

    server_.route("/stalls", Reply::stall("abc"));
    settings.lowSpeedTime = 300ms;
    HttpTransfers stalled(settings);
    OpenBuffer first, second;
    stalled.submit(to("stalls", first));
    stalled.submit(to("stalls", second));
    for (const auto& [id, outcome] : runAll(stalled)) {
        EXPECT_EQ(outcome.result, Result::Failed);
        EXPECT_NE(outcome.error.find("too slow"), std::string::npos) << outcome.error;
        EXPECT_TRUE(isTransient(outcome.failure));
        EXPECT_TRUE(outcome.failure.bodyArrived);
    }
}

// A request for the rest of a body, against a server that offers ranges (or not): what comes, where
// the answer says it begins, and what the request looked like.
struct Continuation {
    const char* label;
    bool ranges;      // the server offers them
    qint64 from;      // the request asks for the bytes from here on
    bool currentTag;  // with the validator the server has now (else a stale one)
    Result result;
    long status;
    qint64 bodyStart;     // where the answer says its body begins
    std::string arrived;  // what the target received
    bool rangeRefused = false;
};
void PrintTo(const Continuation& row, std::ostream* out) {
    *out << row.label;
}
class Continuations : public Transfers, public ::testing::WithParamInterface<Continuation> {};

TEST_P(Continuations, AskForTheRestAndTakeWhatComes) {
    const Continuation& row = GetParam();
    const std::string body = "0123456789";
    server_.offerRanges(true);
    server_.route("/probe", Reply::ok(body));
    HttpTransfers engine;
    OpenBuffer probe;
    QByteArray tag;
    auto first = to("probe", probe);
    first.answered = [&tag](const HttpAnswer& answer) { tag = answer.validator; };
    engine.submit(first);
    runAll(engine);
    ASSERT_FALSE(tag.isEmpty());

    server_.offerRanges(row.ranges);
    server_.route("/x", Reply::ok(body));
    OpenBuffer target;
    auto request = to("x", target);
    request.resume = HttpResume{row.from, row.currentTag ? tag : QByteArray("\"stale\"")};
    std::optional<HttpAnswer> answer;
    request.answered = [&answer](const HttpAnswer& a) { answer = a; };
    const auto id = engine.submit(request);
    const HttpTransfers::Outcome outcome = runAll(engine).at(id);

    EXPECT_EQ(outcome.result, row.result) << outcome.error;
    EXPECT_EQ(outcome.httpStatus, row.status);
    EXPECT_EQ(target.data().toStdString(), row.arrived);
    EXPECT_EQ(outcome.failure.rangeRefused, row.rangeRefused);
    if (row.result == Result::Body) {
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->bodyStart, row.bodyStart);
        EXPECT_EQ(answer->total, qint64(body.size()));
        EXPECT_EQ(answer->validator.isEmpty(), !row.ranges);
    }
    const auto seen = server_.requests().back();
    EXPECT_EQ(seen.headers.count("range") ? seen.headers.at("range") : "",
              "bytes=" + std::to_string(row.from) + "-");
    EXPECT_EQ(seen.headers.count("if-range") ? seen.headers.at("if-range") : "",
              row.currentTag ? tag.toStdString() : "\"stale\"");
}

INSTANTIATE_TEST_SUITE_P(
    Ranges, Continuations,
    ::testing::Values(Continuation{"TheRest", true, 4, true, Result::Body, 206, 4, "456789"},
                      Continuation{"ChangedSinceWholeAgain", true, 4, false, Result::Body, 200, 0,
                                   "0123456789"},
                      Continuation{"NoRangesWholeAgain", false, 4, true, Result::Body, 200, 0, "0123456789"},
                      Continuation{"PastTheEnd", true, 10, true, Result::Failed, 416, 0, "", true},
                      Continuation{"TheLastByte", true, 9, true, Result::Body, 206, 9, "9"}),
    [](const auto& row) { return std::string(row.param.label); });

// A request that waits for its moment lets the one submitted after it go first.
TEST_F(Transfers, ARequestThatWaitsLetsTheNextGoFirst) {
    server_.routeOthers([](const std::string& path) { return Reply::ok(path); });
    HttpTransfers engine(settingsFor(1, 1));
    OpenBuffer later, now;
    auto waiting = to("later", later);
    waiting.startAt = std::chrono::steady_clock::now() + 200ms;
    engine.submit(waiting);
    engine.submit(to("now", now));
    for (const auto& [id, outcome] : runAll(engine)) {
        EXPECT_EQ(outcome.result, Result::Body) << outcome.error;
    }
    EXPECT_EQ(server_.paths(), (std::vector<std::string>{"/now", "/later"}));
}

// HTTP/2 against nginx over TLS, with a certificate from a CA made for the test.
class OverHttp2 : public ::testing::Test {
protected:
    static constexpr int kFiles = 40;

    void SetUp() override {
        ASSERT_TRUE(root_.isValid());
        for (int i = 0; i < kFiles; ++i) {
            QFile file(root_.filePath(QStringLiteral("f%1.bz2").arg(i)));
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            file.write(QByteArray::fromStdString(bodyOf(i)));
        }
        QString whyNot;
        if (!nginx_.start(root_.path(), &whyNot)) {
            GTEST_SKIP() << "nginx cannot be started here: " << whyNot.toStdString();
        }
    }
    QByteArray url(int i) const { return (nginx_.baseUrl() + QStringLiteral("f%1.bz2").arg(i)).toUtf8(); }
    HttpSettings trusting(const QString& caFile) const {
        HttpSettings settings = settingsFor(16, 8);
        settings.caFile = caFile.toUtf8();
        return settings;
    }

    QTemporaryDir root_;
    test::TestNginx nginx_;
};

TEST_F(OverHttp2, ManyRequestsShareOneConnection) {
    HttpTransfers engine(trusting(nginx_.caFile()));
    std::vector<OpenBuffer> targets(kFiles);
    std::vector<HttpTransfers::Id> ids;
    for (int i = 0; i < kFiles; ++i) {
        ids.push_back(engine.submit(into(url(i), targets[i])));
    }
    const auto outcomes = runAll(engine);
    long opened = 0;
    for (int i = 0; i < kFiles; ++i) {
        const auto& outcome = outcomes.at(ids[i]);
        ASSERT_EQ(outcome.result, Result::Body) << outcome.error;
        EXPECT_EQ(outcome.httpVersion, CURL_HTTP_VERSION_2_0);
        EXPECT_EQ(targets[i].data().toStdString(), bodyOf(i));
        opened += outcome.newConnections;
    }
    EXPECT_EQ(opened, 1);
    const auto log = nginx_.accessLog(kFiles);
    ASSERT_EQ(log.size(), static_cast<std::size_t>(kFiles));
    std::set<QString> connections;
    for (const auto& line : log) {
        connections.insert(line.connection);
        EXPECT_EQ(line.protocol, QStringLiteral("HTTP/2.0"));
        EXPECT_EQ(line.status, 200);
    }
    EXPECT_EQ(connections.size(), 1u);
}

// The CA file is the only trust, for the concurrent transfers and the single client alike: the
// test CA verifies, another CA and the system's CAs do not.
TEST_F(OverHttp2, OnlyTheConfiguredCaIsTrusted) {
    struct Row {
        QString caFile;
        bool trusted;
    };
    for (const Row& row :
         {Row{nginx_.caFile(), true}, Row{nginx_.otherCaFile(), false}, Row{QString(), false}}) {
        const HttpSettings settings = trusting(row.caFile);
        HttpTransfers engine(settings);
        OpenBuffer target;
        const auto id = engine.submit(into(url(3), target));
        const auto outcome = runAll(engine).at(id);
        EXPECT_EQ(outcome.result, row.trusted ? Result::Body : Result::Failed) << row.caFile.toStdString();
        if (!row.trusted) {
            EXPECT_NE(outcome.error.find("SSL certificate problem"), std::string::npos) << outcome.error;
            EXPECT_EQ(target.size(), 0);
        }

        HttpClient client(settings);
        OpenBuffer single;
        if (row.trusted) {
            EXPECT_EQ(client.get(url(3), single), HttpClient::Result::Body);
            EXPECT_EQ(single.data().toStdString(), bodyOf(3));
        } else {
            EXPECT_THROW(client.get(url(3), single), HttpError);
        }
    }
}

}  // namespace

// A bundled launcher looks for the system's CA bundle where the common distributions keep it: the
// first candidate that is a regular file wins, and what is missing, a folder or a FIFO is passed over
// without being opened.
TEST(CaBundle, TheFirstReadableRegularFileAmongTheCandidatesIsTaken) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const std::string base = QFile::encodeName(dir.path()).toStdString();
    ASSERT_TRUE(QDir(dir.path()).mkdir(QStringLiteral("folder")));
    ASSERT_EQ(::mkfifo((base + "/fifo").c_str(), 0600), 0);
    for (const char* name : {"/first.pem", "/second.pem"}) {
        QFile file(QFile::decodeName((base + name).c_str()));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    }
    EXPECT_EQ(korvalen::firstCaBundle({base + "/missing.pem", base + "/folder", base + "/fifo",
                                       base + "/first.pem", base + "/second.pem"}),
              base + "/first.pem");
    EXPECT_EQ(korvalen::firstCaBundle({base + "/missing.pem", base + "/folder", base + "/fifo"}), "");
}
