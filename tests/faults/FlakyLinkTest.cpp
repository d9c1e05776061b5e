// Whole runs over the links and servers players have: slow and shared, cut, busy, refusing more
// than a few connections. A run never fails where fetching one file after the other would have
// succeeded: failures that pass are retried, continuing what arrived, concurrency drops where the
// server refuses it, and the minimum rate holds for all transfers together. What fails for good
// fails as it always did, once the retries are spent, with the box naming the file.
#include <QRegularExpression>

#include <functional>

#include "FaultFixture.h"

namespace korvalen::test {
namespace {

using Reply = FaultServer::Reply;
using namespace std::chrono_literals;

QString name(int i) {
    return QStringLiteral("data\\f%1.dat").arg(i, 2, 10, QLatin1Char('0'));
}

// The server's name of an entry's archive.
std::string route(QString path) {
    return (QLatin1Char('/') + path.replace(QLatin1Char('\\'), QLatin1Char('/')) + QStringLiteral(".bz2"))
        .toStdString();
}

struct Field {
    const char* name;
    int files;
    qsizetype fileSize;
    // The server's and the run's settings for the case.
    std::function<void(FaultServer& server, RunEnvironment& environment, const std::vector<Published>& files)>
        apply;
    // What must hold afterwards besides the folder, given the archives' total.
    std::function<void(const FaultServer& server, const std::string& log, std::size_t archiveBytes)> check;
};
void PrintTo(const Field& row, std::ostream* out) {
    *out << row.name;
}

class FlakyLink : public FaultRun, public ::testing::WithParamInterface<std::tuple<Field, int>> {};

TEST_P(FlakyLink, UpdatesTheWholeFolder) {
    const auto& [row, transfers] = GetParam();
    std::vector<Published> files;
    std::size_t archiveBytes = 0;
    for (int i = 0; i < row.files; ++i) {
        files.push_back({name(i), sampleBytes(row.fileSize, quint32(i + 1))});
        archiveBytes += std::size_t(bzip2(files.back().content).size());
    }
    publish(files);
    environment_.http.maxTransfers = transfers;
    row.apply(server_, environment_, files);
    const CapturedLog log;

    EXPECT_EQ(run(), 6) << log.text();

    EXPECT_TRUE(window_.box.shown.empty());
    for (const Published& file : files) {
        EXPECT_TRUE(readFile(game(QString(file.path).replace(QLatin1Char('\\'), QLatin1Char('/')))) ==
                    file.content)
            << file.path.toStdString();
    }
    expectNothingLeft();
    row.check(server_, log.text(), archiveBytes);
}

// Requests for a path, in the order they came.
std::vector<FaultServer::Seen> requestsFor(const FaultServer& server, const std::string& path) {
    std::vector<FaultServer::Seen> out;
    for (const auto& seen : server.requests()) {
        if (seen.path == path) {
            out.push_back(seen);
        }
    }
    return out;
}

const Field kFields[] = {
    // Six transfers share 48 KB/s, 8 KB/s each, below the minimum of 16 KB/s that one alone would
    // have to keep; together they keep it, without a retry.
    Field{"OneSlowLinkSharedByEveryConnection", 6, 16000,
          [](FaultServer& server, RunEnvironment& environment, const std::vector<Published>&) {
              server.shareLink(48000);
              environment.http.lowSpeedLimitBytesPerSecond = 16000;
              environment.http.lowSpeedTime = 1s;
              environment.http.retries = 0;
          },
          [](const FaultServer&, const std::string&, std::size_t) {}},
    // 503 to any connection beyond the second: the run goes on with two at a time.
    Field{"ServerThatAnswers503BeyondTwoConnections", 40, 3000,
          [](FaultServer& server, RunEnvironment&, const std::vector<Published>&) {
              server.setDelay(20ms);
              server.limitConnections(2);
          },
          [](const FaultServer& server, const std::string&, std::size_t) {
              for (int i = 0; i < 40; ++i) {
                  EXPECT_LE(requestsFor(server, route(name(i))).size(), 4u) << i;
              }
          }},
    // Every archive's first answer cut half-way by a reset: the second asks for the rest, and not a
    // byte of any archive comes twice.
    Field{"EveryFirstAnswerCutByAReset", 10, 200000,
          [](FaultServer& server, RunEnvironment&, const std::vector<Published>&) {
              server.offerRanges(true);
              server.resetFirstAnswers(true);
          },
          [](const FaultServer& server, const std::string&, std::size_t archiveBytes) {
              for (int i = 0; i < 10; ++i) {
                  const auto seen = requestsFor(server, route(name(i)));
                  ASSERT_EQ(seen.size(), 2u) << i;
                  EXPECT_EQ(seen[0].headers.count("range"), 0u);
                  EXPECT_TRUE(seen[1].headers.count("range") == 1 && seen[1].headers.count("if-range") == 1);
              }
              EXPECT_EQ(server.bodyBytes() - server.bodyBytes("/files.xml"), archiveBytes);
          }},
    // Too many requests, come back in a second: it is asked again after that second.
    Field{"TooManyRequestsWithRetryAfter", 8, 3000,
          [](FaultServer& server, RunEnvironment&, const std::vector<Published>& files) {
              for (const Published& file : files) {
                  Reply busy = Reply::status(429, "slow down");
                  busy.headers.emplace_back("Retry-After", "1");
                  server.route(route(file.path), {busy, Reply::ok(bzip2(file.content).toStdString())});
              }
          },
          [](const FaultServer& server, const std::string& log, std::size_t) {
              for (int i = 0; i < 8; ++i) {
                  EXPECT_EQ(requestsFor(server, route(name(i))).size(), 2u) << i;
              }
              EXPECT_NE(log.find("again in 10 ms"), std::string::npos) << log;
          }},
};

INSTANTIATE_TEST_SUITE_P(Links, FlakyLink,
                         ::testing::Combine(::testing::ValuesIn(kFields), ::testing::Values(1, 8)),
                         [](const auto& row) {
                             return std::string(std::get<0>(row.param).name) +
                                    (std::get<1>(row.param) == 1 ? "_OneByOne" : "_Concurrent");
                         });

// What fails for good fails as it did: a permanent answer after one request, a file that never
// comes once its retries are spent; the box names it, the files before it are placed.
struct ForGood {
    const char* name;
    Reply reply;  // for f02's archive
    std::size_t requests;
};
void PrintTo(const ForGood& row, std::ostream* out) {
    *out << row.name;
}
class FailsForGood : public FaultRun, public ::testing::WithParamInterface<std::tuple<ForGood, int>> {};

TEST_P(FailsForGood, AfterItsRetriesWithTheBox) {
    const auto& [row, transfers] = GetParam();
    std::vector<Published> files;
    for (int i = 0; i < 4; ++i) {
        files.push_back({name(i), sampleBytes(3000, quint32(i + 1))});
    }
    publish(files);
    server_.route(route(name(2)), row.reply);
    environment_.http.maxTransfers = transfers;
    environment_.http.lowSpeedTime = 300ms;

    expectEndedAsFailure(run());

    EXPECT_EQ(window_.box.shown,
              (std::vector<std::pair<QString, QString>>{
                  {QStringLiteral("Could not download file data\\f02.dat"), QStringLiteral("Error")}}));
    EXPECT_EQ(requestsFor(server_, route(name(2))).size(), row.requests);
    EXPECT_TRUE(readFile(game(QStringLiteral("data/f01.dat"))) == files[1].content);
    EXPECT_FALSE(QFileInfo::exists(game(QStringLiteral("data/f02.dat"))));
    EXPECT_FALSE(QFileInfo::exists(game(QStringLiteral("data/f03.dat"))));
}

INSTANTIATE_TEST_SUITE_P(
    Answers, FailsForGood,
    ::testing::Combine(::testing::Values(ForGood{"NotFound", Reply::status(404, "gone"), 1},
                                         ForGood{"Forbidden", Reply::status(403, "no"), 1},
                                         ForGood{"AlwaysBusy", Reply::status(503, "busy"), 4},
                                         ForGood{"Stalled", Reply::stall("BZh9"), 4}),
                       ::testing::Values(1, 8)),
    [](const auto& row) {
        return std::string(std::get<0>(row.param).name) +
               (std::get<1>(row.param) == 1 ? "_OneByOne" : "_Concurrent");
    });

}  // namespace
}  // namespace korvalen::test
