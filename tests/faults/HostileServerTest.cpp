// A server that misbehaves while the run fetches one file: whatever it does, that file fails, the
// old file stays as it was, nothing is left behind, and the run ends through its end steps. Bodies
// without end, or longer than a signed manifest says, are cut off (unsigned, the size is only what
// the progress counts, and the disk's margin is the bound); a trickle fails like a stall, once its
// retries are spent; an archive that unpacks to far more than a file may hold stops.
#include <functional>

#include "FaultFixture.h"

namespace korvalen::test {
namespace {

using Reply = FaultServer::Reply;
using namespace std::chrono_literals;

const QByteArray kOld = "the old content of a.dat";

struct Misbehaviour {
    const char* name;
    // Changes what the server answers (a.dat's archive is published first) and the run's settings.
    std::function<void(FaultServer& server, RunEnvironment& environment, const QByteArray& archive)> apply;
    bool box;  // whether the failed download is reported in the message box
    const char* diagnostic;
    bool signedManifest = false;
};
void PrintTo(const Misbehaviour& row, std::ostream* out) {
    *out << row.name;
}

class HostileServer : public FaultRun, public ::testing::WithParamInterface<Misbehaviour> {};

TEST_P(HostileServer, FailsTheFileKeepsTheOldOneAndLeavesNothing) {
    const Misbehaviour& row = GetParam();
    if (row.signedManifest) {
        signManifests();
    }
    const QByteArray content = sampleBytes(200000, 1);
    publish({{QStringLiteral("a.dat"), content}});
    ASSERT_TRUE(writeFile(game(QStringLiteral("a.dat")), kOld));
    environment_.http.lowSpeedTime = 1s;  // the default minimum rate, over a short window
    row.apply(server_, environment_, bzip2(content));
    const CapturedLog log;

    const int outcome = run();

    expectEndedAsFailure(outcome);
    EXPECT_EQ(window_.box.shown.size(), row.box ? 1u : 0u);
    EXPECT_EQ(tree(game_), QStringList{QStringLiteral("a.dat = ") + QString::fromLatin1(kOld.left(40))});
    expectNothingLeft();
    EXPECT_NE(log.text().find(row.diagnostic), std::string::npos) << log.text();
}

INSTANTIATE_TEST_SUITE_P(
    Answers, HostileServer,
    ::testing::Values(
        Misbehaviour{"EndlessBody",
                     [](FaultServer& s, RunEnvironment&, const QByteArray&) {
                         s.route("/a.dat.bz2", Reply::endless());
                     },
                     true, "longer than the limit", true},
        Misbehaviour{"AnnouncedLongerThanTheSignedManifestSays",
                     [](FaultServer& s, RunEnvironment&, const QByteArray& archive) {
                         s.route("/a.dat.bz2", Reply::ok(archive.toStdString() + std::string(100, 'x')));
                     },
                     true, "more than the limit", true},
        // Unsigned, the longer body is taken; what follows the archive's stream fails it.
        Misbehaviour{"LongerThanTheUnsignedManifestSays",
                     [](FaultServer& s, RunEnvironment&, const QByteArray& archive) {
                         s.route("/a.dat.bz2", Reply::ok(archive.toStdString() + std::string(100, 'x')));
                     },
                     false, "could not extract"},
        Misbehaviour{"Trickle",
                     [](FaultServer& s, RunEnvironment&, const QByteArray& archive) {
                         s.route("/a.dat.bz2", Reply::trickle(archive.toStdString(), 50));
                     },
                     true, "too slow"},
        Misbehaviour{"StallAfterAFewBytes",
                     [](FaultServer& s, RunEnvironment&, const QByteArray& archive) {
                         s.route("/a.dat.bz2", Reply::stall(archive.left(100).toStdString(), archive.size()));
                     },
                     true, "too slow"},
        Misbehaviour{"ResetMidBody",
                     [](FaultServer& s, RunEnvironment&, const QByteArray& archive) {
                         s.route("/a.dat.bz2",
                                 Reply::reset(archive.left(1000).toStdString(), archive.size()));
                     },
                     true, "a.dat.bz2"},
        Misbehaviour{"RedirectInsteadOfTheArchive",
                     [](FaultServer& s, RunEnvironment&, const QByteArray&) {
                         s.route("/a.dat.bz2", Reply::redirect("/elsewhere"));
                     },
                     false, "MD5"},
        Misbehaviour{"WrongContent",
                     [](FaultServer& s, RunEnvironment&, const QByteArray&) {
                         s.route("/a.dat.bz2", Reply::ok(bzip2("another file").toStdString()));
                     },
                     false, "MD5"},
        // 8 MiB of zeros pack into a few hundred bytes; the file may take no more than 1 MiB.
        Misbehaviour{"ArchiveThatUnpacksPastTheLimit",
                     [](FaultServer& s, RunEnvironment& e, const QByteArray&) {
                         const QByteArray bomb = bzip2(QByteArray(8 << 20, '\0'));
                         s.route("/a.dat.bz2", Reply::ok(bomb.toStdString()));
                         e.unpackedLimit = 1 << 20;
                     },
                     false, "past its limit of 1048576 bytes"},
        // Found before the download: the box is the system's own words for a full disk.
        Misbehaviour{"DiskBelowTheMargin",
                     [](FaultServer&, RunEnvironment& e, const QByteArray&) {
                         e.diskMargin = DiskMargin{qint64(1) << 60, 100};
                     },
                     true, "No space left on device"}),
    [](const auto& row) { return std::string(row.param.name); });

// The manifest is held in memory, so an endless one stops at its limit.
TEST_F(FaultRun, EndlessManifestStopsAtItsLimit) {
    server_.route("/files.xml", Reply::endless());
    environment_.manifestLimit = 1 << 20;
    const CapturedLog log;
    expectEndedAsFailure(run());
    EXPECT_EQ(window_.box.shown.size(), 1u);
    EXPECT_NE(log.text().find("longer than the limit of 1048576 bytes"), std::string::npos) << log.text();
    expectNothingLeft();
}

TEST_F(FaultRun, TrickledManifestFailsLikeAStalledOne) {
    server_.route("/files.xml", Reply::trickle(std::string(5000, ' '), 50));
    environment_.http.lowSpeedTime = 1s;
    expectEndedAsFailure(run());
    EXPECT_EQ(window_.box.shown.size(), 1u);
}

}  // namespace
}  // namespace korvalen::test
