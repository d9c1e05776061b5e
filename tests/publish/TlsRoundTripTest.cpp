// The operator's whole road over HTTPS: a key from --gen-key, a publication signed with it, nginx
// serving OUT/current with a certificate from a CA made for the test, and korvalen-update trusting
// only that CA and requiring that key. The certificates a client must refuse end the update before
// a byte is written.
#include "PublishFixture.h"
#include "TestNginx.h"

namespace korvalen::test {
namespace {

// Drives the real publisher and updater programs over TLS and compares what arrives with what was
// published. SetUp fills the source, makes a signing key and publishes with it; a test then calls
// serve to start nginx over current_ with a chosen certificate, and update to run the client into
// game_. The order matters, because update takes its base URL and CA file from nginx_ and its key
// from key_, which SetUp has filled. The refusal tests judge the client by its exit code and
// messages, and by a game folder left empty.
class PublishOverTls : public PublishTest {
protected:
    void SetUp() override {
        PublishTest::SetUp();
        // Skipping inside SetUp keeps the test body from running, so no test goes on with key_
        // empty and nothing published.
        if (!QFileInfo(binary("korvalen-update")).isExecutable()) {
            GTEST_SKIP() << "korvalen-update is not built yet";
        }
        game_ = temp_.filePath(QStringLiteral("game"));
        put(QStringLiteral("game.bin"), randomBytes(300000, 3));
        // The space in this name and the folders above it have to survive being turned into a
        // request path and back into a file.
        put(QStringLiteral("data/maps/level 1.map"), QByteArray(50000, 'm'));
        put(QStringLiteral("bin/run.exe"), "the game");
        const QString keyFile = temp_.filePath(QStringLiteral("keys/manifest.pem"));
        QDir().mkpath(QFileInfo(keyFile).path());
        const ToolRun made = runProgram(binary("korvalen-publish"), {QStringLiteral("--gen-key"), keyFile});
        ASSERT_EQ(made.exitCode, 0) << made.err.toStdString();
        // The program prints the public key to stdout, and the line end must go before the text
        // can serve as an argument.
        key_ = made.out.trimmed();
        const ToolRun published = runProgram(
            binary("korvalen-publish"), {QStringLiteral("--source"), source_, QStringLiteral("--out"), out_,
                                         QStringLiteral("--sign-key"), keyFile});
        ASSERT_EQ(published.exitCode, 0) << published.err.toStdString();
    }

    // Stays void because ASSERT_TRUE needs that, and a failed start returns from this helper
    // alone, not from the test that called it.
    void serve(TestNginx::Certificate certificate) {
        QString whyNot;
        ASSERT_TRUE(nginx_.start(current_, &whyNot, certificate)) << whyNot.toStdString();
    }

    ToolRun update(const QString& key) {
        return runProgram(
            binary("korvalen-update"),
            {QStringLiteral("--base-url"), nginx_.baseUrl(), QStringLiteral("--dir"), game_,
             QStringLiteral("--ca-file"), nginx_.caFile(), QStringLiteral("--manifest-key"), key});
    }

    QString game_;
    QString key_;
    TestNginx nginx_;
};

TEST_F(PublishOverTls, AnEmptyFolderUpdatedOverHttpsEqualsTheSource) {
    serve(TestNginx::Certificate::Trusted);
    const ToolRun run = update(key_);
    ASSERT_EQ(run.exitCode, 0) << run.out.toStdString() << run.err.toStdString();

    std::map<QString, QByteArray> updated = tree(game_);
    // The updater writes its own state file, which the source lacks, so it is taken out before the
    // trees are compared. The count of 1 also proves that it was written.
    EXPECT_EQ(updated.erase(QStringLiteral("data.dat")), 1u);
    EXPECT_TRUE(updated == tree(source_)) << "the game folder differs from the source";
    std::vector<QString> paths;
    for (const TestNginx::Logged& line : nginx_.accessLog(2)) {
        paths.push_back(line.path);
    }
    // Guards the two indexings below. Only the first two requests have a fixed place: the
    // manifest, then its signature. The order of the files after them is left open.
    ASSERT_GE(paths.size(), 2u);
    EXPECT_EQ(paths[0], QStringLiteral("/files.xml"));
    EXPECT_EQ(paths[1], QStringLiteral("/files.xml.sig"));
}

TEST_F(PublishOverTls, AnotherKeyRefusesThePublication) {
    serve(TestNginx::Certificate::Trusted);
    const ToolRun run = update(QString(64, QLatin1Char('7')));
    EXPECT_EQ(run.exitCode, 1) << run.err.toStdString();
    EXPECT_TRUE(run.err.contains(QStringLiteral("Could not download file files.xml.sig")))
        << run.err.toStdString();
    EXPECT_TRUE(run.out.contains(QStringLiteral("Could not update files"))) << run.out.toStdString();
    // Even data.dat must be missing here: a publication whose signature fails leaves no trace in
    // the game folder.
    EXPECT_TRUE(tree(game_).empty());
}

// Each refused for its own fault, as the HTTP client's diagnostic names it.
struct Refused {
    const char* name;
    TestNginx::Certificate certificate;
    const char* reason;
};
// GoogleTest finds this by argument-dependent lookup and prints the row's name on a failure
// instead of its raw bytes.
void PrintTo(const Refused& row, std::ostream* out) {
    *out << row.name;
}
class CertificateRefused : public PublishOverTls, public ::testing::WithParamInterface<Refused> {};

TEST_P(CertificateRefused, NothingIsFetchedOrWritten) {
    serve(GetParam().certificate);
    const ToolRun run = update(key_);
    EXPECT_EQ(run.exitCode, 1) << run.err.toStdString();
    EXPECT_TRUE(run.err.contains(QStringLiteral("Could not download file files.xml")))
        << run.err.toStdString();
    // Exit code 1 alone would also fit a server that is down. The reason ties the refusal to the
    // fault this row's certificate has, so its text must follow the wording of the client's
    // diagnostic.
    EXPECT_TRUE(run.err.contains(QString::fromLatin1(GetParam().reason))) << run.err.toStdString();
    EXPECT_TRUE(run.out.contains(QStringLiteral("Could not update files"))) << run.out.toStdString();
    EXPECT_TRUE(tree(game_).empty());
    // The handshake fails before any HTTP request is sent, so nginx has nothing to log.
    EXPECT_TRUE(nginx_.accessLog().empty()) << "a request went out over the refused connection";
}

INSTANTIATE_TEST_SUITE_P(
    Certificates, CertificateRefused,
    ::testing::Values(Refused{"OtherName", TestNginx::Certificate::OtherName,
                              "no alternative certificate subject name"},
                      Refused{"Expired", TestNginx::Certificate::Expired, "certificate has expired"},
                      Refused{"SelfSigned", TestNginx::Certificate::SelfSigned, "self-signed certificate"}),
    [](const auto& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace korvalen::test
