// The HTTP client and fetchToStream against a real server on 127.0.0.1.
#include <QBuffer>

#include <gtest/gtest.h>

#include <atomic>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "TestServer.h"
#include "update/FetchToStream.h"

using namespace korvalen;
using korvalen::test::TestServer;

namespace {

// A response target as the run passes one: an empty memory stream, open for writing.
struct OpenBuffer : QBuffer {
    OpenBuffer() { open(QIODevice::ReadWrite); }
};

struct Box {
    QString text;
    QString caption;
};

// A run as fetchToStream sees it, recording boxes, client replacements and work events.
class RecordingHost : public WebClientHost {
public:
    explicit RecordingHost(HttpSettings settings = {}) : settings_(std::move(settings)) {
        replaceWebClient();
    }

    HttpClient& webClient() override { return *client_; }
    void replaceWebClient() override {
        client_ = std::make_unique<HttpClient>(settings_);
        client_->setWorkHandlers({[this](qint64 n) { events.push_back("begin " + std::to_string(n)); },
                                  [this](qint64 n) {
                                      events.push_back("work " + std::to_string(n));
                                      ++workEvents;
                                  },
                                  [this] { events.push_back("end"); }});
        client_->setCancelCheck([this] { return stop.load(); });
        ++clients;
    }
    bool stopRequested() const override { return stop.load(); }
    void showDownloadError(const QString& text, const QString& caption) override {
        boxes.push_back({text, caption});
    }

    std::atomic<bool> stop{false};
    std::vector<Box> boxes;
    std::vector<std::string> events;
    std::atomic<int> workEvents{0};
    int clients = 0;

private:
    HttpSettings settings_;
    std::unique_ptr<HttpClient> client_;
};

class FetchToStream : public ::testing::Test {
protected:
    void SetUp() override {
        auto& s = server_.server();
        s.Get("/files.xml",
              [](const httplib::Request&, httplib::Response& r) { r.set_content("<files/>", "text/xml"); });
        s.Get("/missing.bz2", [](const httplib::Request&, httplib::Response& r) {
            r.status = 404;
            r.set_content("not here", "text/plain");
        });
        s.Get("/moved", [](const httplib::Request&, httplib::Response& r) {
            r.set_redirect("/files.xml");
            r.set_content("moved away", "text/plain");
        });
        s.Get("/unchanged", [](const httplib::Request&, httplib::Response& r) { r.status = 304; });
        s.Get("/broken", [](const httplib::Request&, httplib::Response& r) {
            r.set_content_provider(1000, "application/octet-stream",
                                   [](size_t, size_t, httplib::DataSink& sink) {
                                       sink.write("0123456789", 10);
                                       return false;  // the connection ends after 10 of 1000 bytes
                                   });
        });
        s.Get("/big", [](const httplib::Request&, httplib::Response& r) {
            r.set_content_provider(kBig, "application/octet-stream",
                                   [](size_t offset, size_t, httplib::DataSink& sink) {
                                       static const std::string chunk(4096, 'x');
                                       const size_t n = std::min(chunk.size(), kBig - offset);
                                       sink.write(chunk.data(), n);
                                       return true;
                                   });
        });
        s.Get("/stall", [this](const httplib::Request&, httplib::Response& r) {
            r.set_chunked_content_provider("application/octet-stream",
                                           [this](size_t, httplib::DataSink& sink) {
                                               sink.write("abc", 3);
                                               // Holds the response open until the test lets go of the
                                               // server.
                                               std::unique_lock lock(stallLock_);
                                               stallEnd_.wait(lock, [this] { return stallReleased_; });
                                               return false;
                                           });
        });
        server_.start();
    }
    void TearDown() override {
        {
            std::lock_guard lock(stallLock_);
            stallReleased_ = true;
        }
        stallEnd_.notify_all();
    }
    QByteArray url(const char* path) const { return (server_.baseUrl() + QLatin1String(path)).toUtf8(); }

    static constexpr size_t kBig = 8 * 1024 * 1024;
    TestServer server_;
    std::mutex stallLock_;
    std::condition_variable stallEnd_;
    bool stallReleased_ = false;
};

TEST_F(FetchToStream, BodyArrivesAndTargetIsRewound) {
    RecordingHost host;
    OpenBuffer target;
    ASSERT_TRUE(fetchToStream(host, url("files.xml"), target, QStringLiteral("files.xml")));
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
    EXPECT_EQ(seen[0].userAgent, "Mozilla/5.0 (Windows NT 6.1; WOW64; rv:12.0) Gecko/20100101 Firefox/12.0");
}

TEST_F(FetchToStream, RedirectIsAnsweredTrueAndNotFollowed) {
    RecordingHost host;
    OpenBuffer target;
    EXPECT_TRUE(fetchToStream(host, url("moved"), target, QStringLiteral("files.xml")));
    EXPECT_EQ(target.size(), 0);
    EXPECT_TRUE(host.boxes.empty());
    EXPECT_EQ(server_.paths(), std::vector<std::string>{"/moved"});
}

// Each failure shows one box naming the display name, and leaves the run with a fresh client.
struct FailureCase {
    const char* label;
    const char* path;
    const char* name;
};
void PrintTo(const FailureCase& row, std::ostream* out) {
    *out << row.label;
}
class FetchFailure : public FetchToStream, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(FetchFailure, ShowsOneBoxAndReplacesTheClient) {
    RecordingHost host;
    OpenBuffer target;
    const QByteArray address =
        GetParam().path[0] == ':' ? QByteArray("http://127.0.0.1:1/x.bz2") : url(GetParam().path);
    EXPECT_FALSE(fetchToStream(host, address, target, QString::fromUtf8(GetParam().name)));
    ASSERT_EQ(host.boxes.size(), 1u);
    EXPECT_EQ(host.boxes[0].text,
              QStringLiteral("Could not download file ") + QString::fromUtf8(GetParam().name));
    EXPECT_EQ(host.boxes[0].caption, QStringLiteral("Error"));
    EXPECT_EQ(host.clients, 2);
}

INSTANTIATE_TEST_SUITE_P(Statuses, FetchFailure,
                         ::testing::Values(FailureCase{"NotFound", "missing.bz2", "data\\missing"},
                                           FailureCase{"NotModified", "unchanged", "files.xml"},
                                           FailureCase{"CutShort", "broken", "broken"},
                                           FailureCase{"Refused", ":refused", "files.xml"}),
                         [](const auto& row) { return std::string(row.param.label); });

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
    EXPECT_EQ(target.data(), QByteArray("0123456789"));
}

TEST_F(FetchToStream, TwoFailuresInARowThenWorkEventsOnTheNewClient) {
    RecordingHost host;
    OpenBuffer target;
    EXPECT_FALSE(fetchToStream(host, url("missing.bz2"), target, QStringLiteral("a")));
    EXPECT_FALSE(fetchToStream(host, url("missing.bz2"), target, QStringLiteral("b")));
    EXPECT_EQ(host.boxes.size(), 2u);
    EXPECT_EQ(host.clients, 3);
    host.events.clear();
    EXPECT_TRUE(fetchToStream(host, url("files.xml"), target, QStringLiteral("files.xml")));
    EXPECT_EQ(host.events, (std::vector<std::string>{"begin 8", "work 8", "end"}));
}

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
        while (host.workEvents.load() == 0) {
            std::this_thread::yield();
        }
        host.stop = true;
    });
    EXPECT_FALSE(fetchToStream(host, url("stall"), target, QStringLiteral("x")));
    stopper.join();
    EXPECT_TRUE(host.boxes.empty());
}

TEST_F(FetchToStream, StalledServerIsAbandonedByTheLowSpeedLimit) {
    HttpSettings settings;
    settings.lowSpeedTime = std::chrono::seconds(1);
    settings.lowSpeedLimitBytesPerSecond = 1;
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
    ASSERT_GE(host.events.size(), 3u);
    EXPECT_EQ(host.events.front(), "begin " + std::to_string(kBig));
    EXPECT_EQ(host.events[host.events.size() - 2], "work " + std::to_string(kBig));
    EXPECT_EQ(host.events.back(), "end");
    EXPECT_LE(host.workEvents.load(), 2);
}

// The work handlers are blocking hand-overs that rethrow what the GUI step threw. Such an error
// must not unwind through libcurl: it reaches the caller of get() as it was thrown, and the client
// serves the next request.
struct HandlerFault : std::runtime_error {
    using std::runtime_error::runtime_error;
};
enum class Throwing { Begin, Work, CancelCheck };
void PrintTo(Throwing where, std::ostream* out) {
    *out << (where == Throwing::Begin ? "Begin" : where == Throwing::Work ? "Work" : "CancelCheck");
}
class HandlerThrows : public FetchToStream, public ::testing::WithParamInterface<Throwing> {};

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
        return false;
    });
    OpenBuffer first;
    EXPECT_THROW(client.get(url("big"), first), HandlerFault);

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
    host.webClient().setWorkHandlers({[](qint64) { throw HandlerFault("begin"); }, {}, {}});
    OpenBuffer target;
    EXPECT_THROW(fetchToStream(host, url("files.xml"), target, QStringLiteral("files.xml")), HandlerFault);
    EXPECT_TRUE(host.boxes.empty());
    EXPECT_EQ(host.clients, 1);
}

TEST(HttpClient, ErrorNamesTheStatus) {
    TestServer server;
    server.server().Get("/gone", [](const httplib::Request&, httplib::Response& r) { r.status = 410; });
    server.start();
    HttpClient client;
    OpenBuffer target;
    try {
        client.get((server.baseUrl() + QStringLiteral("gone")).toUtf8(), target);
        FAIL() << "no error";
    } catch (const HttpError& e) {
        EXPECT_NE(std::string(e.what()).find("410"), std::string::npos) << e.what();
    }
}

}  // namespace
