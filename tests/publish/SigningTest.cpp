// The operator's key: made by --gen-key in the form the launcher's build takes, and used by
// --sign-key to sign the exact bytes of files.xml, as OpenSSL's own tool verifies them.
#include "PublishFixture.h"

#include <QStandardPaths>

#include <gmock/gmock.h>

#include <sys/stat.h>

namespace korvalen::test {
namespace {

using ::testing::HasSubstr;

const QString kOpenssl = QStringLiteral("/usr/bin/openssl");

ToolRun verify(const QString& manifest, const QString& signature, const QString& publicKey) {
    return runProgram(kOpenssl,
                      {QStringLiteral("pkeyutl"), QStringLiteral("-verify"), QStringLiteral("-pubin"),
                       QStringLiteral("-inkey"), publicKey, QStringLiteral("-rawin"), QStringLiteral("-in"),
                       manifest, QStringLiteral("-sigfile"), signature});
}

class PublishSigned : public PublishTest {
protected:
    ToolRun genKey(const QString& path) {
        return runProgram(binary("korvalen-publish"), {QStringLiteral("--gen-key"), path});
    }
    ToolRun publishWith(const QString& key) {
        return runProgram(binary("korvalen-publish"),
                          {QStringLiteral("--source"), source_, QStringLiteral("--out"), out_,
                           QStringLiteral("--sign-key"), key});
    }
};

TEST_F(PublishSigned, GenKeyWritesAPairAndPrintsThePublicKeyAsItsRawBytesInHex) {
    const QString key = temp_.filePath(QStringLiteral("operator.pem"));
    const ToolRun made = genKey(key);
    ASSERT_EQ(made.exitCode, 0) << made.err.toStdString();
    const QString printed = made.out.trimmed();
    EXPECT_THAT(printed.toStdString(), ::testing::MatchesRegex("[0-9a-f]{64}"));

    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(key).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_TRUE(readFile(key).startsWith("-----BEGIN PRIVATE KEY-----"));

    // The public key OpenSSL derives from the private one is the one in FILE.pub and the one printed:
    // the last 32 bytes of its DER form are the raw key.
    const QString der = temp_.filePath(QStringLiteral("public.der"));
    ASSERT_EQ(
        runProgram(kOpenssl, {QStringLiteral("pkey"), QStringLiteral("-in"), key, QStringLiteral("-pubout"),
                              QStringLiteral("-outform"), QStringLiteral("DER"), QStringLiteral("-out"), der})
            .exitCode,
        0);
    EXPECT_EQ(QString::fromLatin1(readFile(der).right(32).toHex()), printed);
    const QString pem = temp_.filePath(QStringLiteral("public.pem"));
    ASSERT_EQ(runProgram(kOpenssl, {QStringLiteral("pkey"), QStringLiteral("-in"), key,
                                    QStringLiteral("-pubout"), QStringLiteral("-out"), pem})
                  .exitCode,
              0);
    EXPECT_EQ(readFile(key + QStringLiteral(".pub")), readFile(pem));
}

TEST_F(PublishSigned, GenKeyNeverOverwrites) {
    for (const char* existing : {"", ".pub"}) {
        SCOPED_TRACE(existing);
        QTemporaryDir dir;
        const QString key = dir.filePath(QStringLiteral("operator.pem"));
        writeFile(key + QString::fromLatin1(existing), "the operator's own");
        const ToolRun refused = genKey(key);
        EXPECT_EQ(refused.exitCode, 1);
        EXPECT_THAT(refused.err.toStdString(), HasSubstr("exists already"));
        EXPECT_TRUE(refused.out.isEmpty());
        EXPECT_EQ(readFile(key + QString::fromLatin1(existing)), "the operator's own");
        EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files).size(), 1) << "a half pair was left";
    }
}

TEST_F(PublishSigned, TheSignatureIsOfTheExactBytesOfFilesXml) {
    put(QStringLiteral("a.txt"), "signed");
    put(QStringLiteral("data/b.bin"), randomBytes(5000, 2));
    // Made by OpenSSL as an operator may do, and by --gen-key.
    const QString theirs = temp_.filePath(QStringLiteral("openssl.pem"));
    ASSERT_EQ(runProgram(kOpenssl, {QStringLiteral("genpkey"), QStringLiteral("-algorithm"),
                                    QStringLiteral("ed25519"), QStringLiteral("-out"), theirs})
                  .exitCode,
              0);
    ASSERT_EQ(runProgram(kOpenssl,
                         {QStringLiteral("pkey"), QStringLiteral("-in"), theirs, QStringLiteral("-pubout"),
                          QStringLiteral("-out"), theirs + QStringLiteral(".pub")})
                  .exitCode,
              0);
    const QString ours = temp_.filePath(QStringLiteral("ours.pem"));
    ASSERT_EQ(genKey(ours).exitCode, 0);

    for (const QString& key : {theirs, ours}) {
        SCOPED_TRACE(key.toStdString());
        const ToolRun published = publishWith(key);
        ASSERT_EQ(published.exitCode, 0) << published.err.toStdString();
        const QString manifest = current_ + QStringLiteral("/files.xml");
        const QString signature = current_ + QStringLiteral("/files.xml.sig");
        EXPECT_EQ(QFileInfo(signature).size(), 64);
        const ToolRun good = verify(manifest, signature, key + QStringLiteral(".pub"));
        EXPECT_EQ(good.exitCode, 0) << good.out.toStdString() << good.err.toStdString();

        // One byte changed: the signature no longer holds; nor for the other key.
        QByteArray bytes = readFile(manifest);
        bytes[bytes.indexOf("timestamp=\"") + 11] ^= 1;
        const QString changed = temp_.filePath(QStringLiteral("changed.xml"));
        writeFile(changed, bytes);
        EXPECT_NE(verify(changed, signature, key + QStringLiteral(".pub")).exitCode, 0);
        const QString other = key == ours ? theirs : ours;
        EXPECT_NE(verify(manifest, signature, other + QStringLiteral(".pub")).exitCode, 0);
    }
}

struct KeyRefusal {
    const char* name;
    QStringList make;  // an openssl command that writes @ (the key), or empty
    QByteArray content;
    const char* message;
};

void PrintTo(const KeyRefusal& row, std::ostream* os) {
    *os << row.name;
}

class PublishKeyRefusal : public ::testing::TestWithParam<KeyRefusal> {};

TEST_P(PublishKeyRefusal, PublishesNothing) {
    const KeyRefusal& row = GetParam();
    QTemporaryDir temp;
    const QString source = temp.filePath(QStringLiteral("client"));
    const QString out = temp.filePath(QStringLiteral("out"));
    const QString key = temp.filePath(QStringLiteral("key.pem"));
    writeFile(source + QStringLiteral("/ok.txt"), "fine");
    if (!row.make.isEmpty()) {
        QStringList command = row.make;
        command.replaceInStrings(QStringLiteral("@"), key);
        ASSERT_EQ(runProgram(kOpenssl, command).exitCode, 0);
    } else if (!row.content.isNull()) {
        writeFile(key, row.content);
    }
    const ToolRun run =
        runProgram(binary("korvalen-publish"), {QStringLiteral("--source"), source, QStringLiteral("--out"),
                                                out, QStringLiteral("--sign-key"), key});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_THAT(run.err.toStdString(), HasSubstr(row.message));
    EXPECT_FALSE(QFileInfo::exists(out)) << "something was written";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PublishKeyRefusal,
    ::testing::Values(
        KeyRefusal{"Missing", {}, {}, "cannot read the key"},
        KeyRefusal{"NotPem", {}, "not a key at all\n", "holds no unencrypted private key"},
        KeyRefusal{"Ec",
                   {QStringLiteral("genpkey"), QStringLiteral("-algorithm"), QStringLiteral("EC"),
                    QStringLiteral("-pkeyopt"), QStringLiteral("ec_paramgen_curve:P-256"),
                    QStringLiteral("-out"), QStringLiteral("@")},
                   {},
                   "not an Ed25519 key"},
        KeyRefusal{"Ed448",
                   {QStringLiteral("genpkey"), QStringLiteral("-algorithm"), QStringLiteral("ed448"),
                    QStringLiteral("-out"), QStringLiteral("@")},
                   {},
                   "not an Ed25519 key"},
        KeyRefusal{"Encrypted",
                   {QStringLiteral("genpkey"), QStringLiteral("-algorithm"), QStringLiteral("ed25519"),
                    QStringLiteral("-aes-128-cbc"), QStringLiteral("-pass"), QStringLiteral("pass:secret"),
                    QStringLiteral("-out"), QStringLiteral("@")},
                   {},
                   "holds no unencrypted private key"},
        KeyRefusal{"PublicKeyOnly",
                   {},
                   "-----BEGIN PUBLIC "
                   "KEY-----\nMCowBQYDK2VwAyEAGb9ECWmEzf6FQbrBZ9w7lshQhqowtrbLDFw4rXAxZuE=\n-----END PUBLIC "
                   "KEY-----\n",
                   "holds no unencrypted private key"}),
    [](const ::testing::TestParamInfo<KeyRefusal>& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace korvalen::test
