// What takes its place in the game folder, and when: a file whose digests the manifest writes in
// lower case is placed (and, never matching the local check's exact comparison, fetched again at
// every verifying run); after a failure nothing of a later entry is there, not a folder, not a
// backup copy, however many downloads and decoders were at work.
#include "FaultFixture.h"

namespace korvalen::test {
namespace {

TEST_F(FaultRun, LowerCaseDigestsArePlacedAndFetchedAgainAtEveryVerifyingRun) {
    const QByteArray content = sampleBytes(5000, 3);
    const QByteArray archive = bzip2(content);
    server_.route("/a.dat.bz2", FaultServer::Reply::ok(archive.toStdString()));
    manifest(QStringLiteral("<files><header timestamp=\"10\"/><file path=\"a.dat\" hash=\"%1\" size=\"%2\" "
                            "sha256=\"%3\"/></files>")
                 .arg(md5Hex(content).toLower(), QString::number(archive.size()),
                      Digest::hexOf(Digest::Algorithm::Sha256, content))
                 .toUtf8());

    EXPECT_EQ(run(), 6);
    EXPECT_TRUE(readFile(game(QStringLiteral("a.dat"))) == content);
    fullCheck_ = true;
    EXPECT_EQ(run(), 6);
    EXPECT_EQ(fetched(), (std::vector<std::string>{"/a.dat.bz2", "/a.dat.bz2"}));
    EXPECT_TRUE(readFile(game(QStringLiteral("a.dat"))) == content);
    expectNothingLeft();
}

// Unsigned, an entry's size is what the progress counts and nothing more: archives longer than
// their sizes (0, or a few bytes) are taken whole, and the percentage passes 100 as it may.
TEST_F(FaultRun, SizesBelowTheArchivesLengthsAreOnlyWhatTheProgressCounts) {
    const std::vector<Published> files{{QStringLiteral("a.dat"), sampleBytes(30000, 1), false, 0},
                                       {QStringLiteral("b.dat"), sampleBytes(30000, 2), false, 10}};
    publish(files);

    EXPECT_EQ(run(), 6);
    EXPECT_TRUE(readFile(game(QStringLiteral("a.dat"))) == files[0].content);
    EXPECT_TRUE(readFile(game(QStringLiteral("b.dat"))) == files[1].content);
    EXPECT_TRUE(window_.box.shown.empty());
    EXPECT_TRUE(
        std::any_of(window_.size.captions.begin(), window_.size.captions.end(), [](const QString& caption) {
            return caption.endsWith(QStringLiteral("%)")) && caption.contains(QStringLiteral("of 0.0 MB"));
        }));
    expectNothingLeft();
}

// Thirty entries, one folder each, backups on; the seventh archive is no archive. Whether one or
// many download and decode, the first six are placed and copied, and nothing else exists.
struct Workers {
    int transfers;
    int decodeThreads;
};
void PrintTo(const Workers& row, std::ostream* out) {
    *out << row.transfers << " transfers, " << row.decodeThreads << " decoders";
}
class FailureAtTheSeventh : public FaultRun, public ::testing::WithParamInterface<Workers> {};

TEST_P(FailureAtTheSeventh, LeavesNothingOfALaterEntry) {
    std::vector<Published> files;
    for (int i = 0; i < 30; ++i) {
        files.push_back(
            {QStringLiteral("d%1\\f.dat").arg(i, 2, 10, QLatin1Char('0')), sampleBytes(4000, quint32(i))});
    }
    publish(files);
    server_.route("/d06/f.dat.bz2", FaultServer::Reply::ok("this is no archive"));
    backup_ = true;
    environment_.http.maxTransfers = GetParam().transfers;
    environment_.decodeThreads = GetParam().decodeThreads;

    expectEndedAsFailure(run());

    EXPECT_TRUE(window_.box.shown.empty());
    QStringList expected{QStringLiteral("backup/")};
    for (int i = 0; i < 6; ++i) {
        expected << QStringLiteral("backup/d%1/").arg(i, 2, 10, QLatin1Char('0'))
                 << QStringLiteral("backup/d%1/f.dat = ").arg(i, 2, 10, QLatin1Char('0')) +
                        QString::fromLatin1(bzip2(files[std::size_t(i)].content).left(40));
    }
    for (int i = 0; i < 6; ++i) {
        expected << QStringLiteral("d%1/").arg(i, 2, 10, QLatin1Char('0'))
                 << QStringLiteral("d%1/f.dat = ").arg(i, 2, 10, QLatin1Char('0')) +
                        QString::fromLatin1(files[std::size_t(i)].content.left(40));
    }
    expected.sort();
    QStringList found = tree(game_);
    found.sort();
    EXPECT_EQ(found, expected);
    expectNothingLeft();
}

INSTANTIATE_TEST_SUITE_P(Workers, FailureAtTheSeventh,
                         ::testing::Values(Workers{1, 1}, Workers{8, 1}, Workers{8, 4}), [](const auto& row) {
                             return std::to_string(row.param.transfers) + "Transfers" +
                                    std::to_string(row.param.decodeThreads) + "Decoders";
                         });

}  // namespace
}  // namespace korvalen::test
