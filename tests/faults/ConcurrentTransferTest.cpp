// Many requests at once against one server that answers out of order: the run still ends as a run
// that fetched one file after the other would, at the first file of the list that failed.
#include <QRegularExpression>

#include "FaultFixture.h"

namespace korvalen::test {
namespace {

using Reply = FaultServer::Reply;
using namespace std::chrono_literals;

QString name(int i) {
    return QStringLiteral("data\\f%1.dat").arg(i, 2, 10, QLatin1Char('0'));
}

// Entry 10 fails late, entry 25 fails at once, entry 30 arrives late: the box names entry 10,
// everything before it is placed and nothing after it, and the status line named files only in
// the list's order.
TEST_F(FaultRun, ConcurrentDownloadsFailAtTheFirstFailedFileOfTheList) {
    std::vector<Published> entries;
    for (int i = 0; i < 40; ++i) {
        entries.push_back({name(i), sampleBytes(3000 + 100 * i, quint32(i))});
    }
    publish(entries);
    server_.route(archiveRoute(name(10)), Reply::status(404).after(300ms));
    server_.route(archiveRoute(name(25)), Reply::status(404));
    server_.route(archiveRoute(name(30)), Reply::ok(bzip2(entries[30].content).toStdString()).after(300ms));
    environment_.http.maxTransfers = 8;
    environment_.http.workEventInterval = 0ms;  // every change shown

    expectEndedAsFailure(run());

    ASSERT_EQ(window_.box.shown.size(), 1u);
    EXPECT_EQ(window_.box.shown[0].first, QStringLiteral("Could not download file data\\f10.dat"));
    QStringList expected;
    for (int i = 0; i < 10; ++i) {
        expected << QStringLiteral("data/f%1.dat = ").arg(i, 2, 10, QLatin1Char('0')) +
                        QString::fromLatin1(entries[i].content.left(40));
    }
    expected.prepend(QStringLiteral("data/"));
    EXPECT_EQ(tree(game_), expected);
    expectNothingLeft();
    EXPECT_GT(server_.peakOpen(), 1) << "the requests overlapped";

    int last = -1;
    const QRegularExpression named(QStringLiteral("^Downloading f(\\d+)\\.dat$"));
    for (const QString& caption : window_.status.captions) {
        if (const auto m = named.match(caption); m.hasMatch()) {
            EXPECT_GT(m.captured(1).toInt(), last) << caption.toStdString();
            last = m.captured(1).toInt();
        }
    }
    EXPECT_EQ(last, 10) << "the file that held the others back was named";
}

// The first file arrives last, long after every file behind it that fits in the downloads' window:
// the run goes on with the rest once it is in, and updates the whole folder.
TEST_F(FaultRun, ConcurrentDownloadsGoOnPastALateFirstFile) {
    std::vector<Published> entries;
    for (int i = 0; i < 100; ++i) {
        entries.push_back({name(i), sampleBytes(2000 + 10 * i, quint32(i))});
    }
    publish(entries);
    server_.route(archiveRoute(name(0)), Reply::ok(bzip2(entries[0].content).toStdString()).after(300ms));
    environment_.http.maxTransfers = 8;

    EXPECT_EQ(run(), 6);

    QStringList expected{QStringLiteral("data.dat = ") + QString::fromLatin1(stampBytes(0x10)),
                         QStringLiteral("data/")};
    for (int i = 0; i < 100; ++i) {
        expected << QStringLiteral("data/f%1.dat = ").arg(i, 2, 10, QLatin1Char('0')) +
                        QString::fromLatin1(entries[i].content.left(40));
    }
    EXPECT_EQ(tree(game_), expected);
    EXPECT_TRUE(window_.box.shown.empty());
    expectNothingLeft();
}

// A server that allows a client N connections: the one that brought files.xml is one of them, so
// the transfers never have an N+1st open beside it.
class ConnectionLimit : public FaultRun, public ::testing::WithParamInterface<int> {};

TEST_P(ConnectionLimit, CountsTheManifestsConnection) {
    std::vector<Published> entries;
    for (int i = 0; i < 24; ++i) {
        entries.push_back({name(i), sampleBytes(2000 + 10 * i, quint32(i))});
    }
    publish(entries);
    server_.setDelay(20ms);  // so that the transfers overlap and take every connection they may
    environment_.http.maxTransfers = 8;
    environment_.http.maxConnections = GetParam();

    EXPECT_EQ(run(), 6);

    EXPECT_EQ(server_.peakConnections(), GetParam());
    expectNothingLeft();
}

INSTANTIATE_TEST_SUITE_P(Connections, ConnectionLimit, ::testing::Values(1, 2, 4));

}  // namespace
}  // namespace korvalen::test
