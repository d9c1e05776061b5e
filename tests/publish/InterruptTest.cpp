// Publishers killed at every stage of their work and at random moments, and two publishers at
// once: a reader of OUT/current always finds a whole signed set, the next publication completes
// and leaves nothing behind, and a second publisher is refused without writing.
#include "PublishFixture.h"
#include "SigningKey.h"
#include "update/Manifest.h"

#include <QCryptographicHash>
#include <QRandomGenerator>

#include <gmock/gmock.h>

#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include <chrono>

namespace korvalen::test {
namespace {

using ::testing::HasSubstr;

// A child whose stdout the test reads, killed with SIGKILL when the test says so.
class Child {
public:
    explicit Child(const QStringList& command) {
        int pipeFds[2];
        if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
            ADD_FAILURE() << "pipe: " << std::strerror(errno);
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
        std::vector<QByteArray> words;
        for (const QString& w : command) {
            words.push_back(QFile::encodeName(w));
        }
        std::vector<char*> argv;
        for (QByteArray& w : words) {
            argv.push_back(w.data());
        }
        argv.push_back(nullptr);
        const int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(pipeFds[1]);
        out_ = pipeFds[0];
        if (rc != 0) {
            ADD_FAILURE() << "cannot start " << argv[0] << ": " << std::strerror(rc);
            pid_ = 0;
        }
    }
    ~Child() {
        kill();
        if (out_ >= 0) {
            ::close(out_);
        }
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // Everything the child writes up to its first line, or to its end.
    QByteArray firstLine() {
        QByteArray line;
        char c = 0;
        while (!line.endsWith('\n') && ::read(out_, &c, 1) == 1) {
            line += c;
        }
        return line;
    }
    // Waits up to limit for the child to end by itself; true when it did.
    bool endsWithin(std::chrono::milliseconds limit) {
        const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
        if (pidfd < 0) {
            return false;
        }
        pollfd wait{pidfd, POLLIN, 0};
        const bool ended = ::poll(&wait, 1, static_cast<int>(limit.count())) == 1;
        ::close(pidfd);
        return ended;
    }
    void kill() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            int status = 0;
            while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
            }
            pid_ = 0;
        }
    }

private:
    pid_t pid_ = 0;
    int out_ = -1;
};

bool signatureVerifies(const QString& manifest, const QString& signature, const QString& publicKey) {
    return runProgram(QStringLiteral("/usr/bin/openssl"),
                      {QStringLiteral("pkeyutl"), QStringLiteral("-verify"), QStringLiteral("-pubin"),
                       QStringLiteral("-inkey"), publicKey, QStringLiteral("-rawin"), QStringLiteral("-in"),
                       manifest, QStringLiteral("-sigfile"), signature})
               .exitCode == 0;
}

class PublishInterrupted : public PublishTest {
protected:
    void SetUp() override {
        PublishTest::SetUp();
        key_ = temp_.filePath(QStringLiteral("key.pem"));
        SigningKey::generate(key_);
        for (int i = 0; i < 30; ++i) {
            put(QStringLiteral("ui/item%1.txt").arg(i), QByteArray("first ") + QByteArray::number(i));
        }
        put(QStringLiteral("data/world.pak"), randomBytes(400000, 3));
    }

    QStringList publishCommand() const {
        return {binary("korvalen-publish"),
                QStringLiteral("--source"),
                source_,
                QStringLiteral("--out"),
                out_,
                QStringLiteral("--sign-key"),
                key_};
    }

    void publishToTheEnd() {
        const ToolRun run = runProgram(publishCommand().first(), publishCommand().mid(1));
        ASSERT_EQ(run.exitCode, 0) << run.err.toStdString();
    }

    // The second set: files changed, gone and new, one of them large enough to be made in chunks.
    void changeTheSource() {
        for (int i = 0; i < 30; i += 2) {
            put(QStringLiteral("ui/item%1.txt").arg(i), QByteArray("second ") + QByteArray::number(i));
        }
        ASSERT_TRUE(QFile::remove(src(QStringLiteral("ui/item1.txt"))));
        put(QStringLiteral("data/world.pak"), randomBytes(1500000, 4));
        put(QStringLiteral("new/level.map"), QByteArray(200000, 'l'));
    }

    // What a launcher would find at this moment: a files.xml whose signature holds and whose every
    // archive is there, of its size, unpacking to its MD5 and SHA-256. Returns the timestamp.
    quint64 expectWholeSet() {
        const QByteArray bytes = readFile(current_ + QStringLiteral("/files.xml"));
        EXPECT_TRUE(signatureVerifies(current_ + QStringLiteral("/files.xml"),
                                      current_ + QStringLiteral("/files.xml.sig"),
                                      key_ + QStringLiteral(".pub")));
        const ManifestDocument doc = ManifestDocument::parse(bytes);
        const WorkList entries = doc.entries(1);
        EXPECT_FALSE(entries.isEmpty());
        for (qsizetype i = 0; i < entries.size(); ++i) {
            const File& f = entries[i];
            SCOPED_TRACE(f.path.toStdString());
            const QString path = archive(QString(f.path).replace(u'\\', u'/'));
            EXPECT_EQ(QFileInfo(path).size(), f.size);
            const QByteArray plain = unpack(path);
            EXPECT_EQ(QString::fromLatin1(
                          QCryptographicHash::hash(plain, QCryptographicHash::Md5).toHex().toUpper()),
                      f.hash);
            QString sha256;
            for (const ManifestAttribute& a : doc.child(i + 1).attributes) {
                if (a.name == u"sha256") {
                    sha256 = a.value;
                }
            }
            EXPECT_EQ(sha256, QString::fromLatin1(
                                  QCryptographicHash::hash(plain, QCryptographicHash::Sha256).toHex()));
        }
        return doc.timestamp();
    }

    // OUT holds the link, the lock, the bases of patches, and at most the two newest generations
    // with their states.
    void expectNothingLeftOver() {
        QStringList names =
            QDir(out_).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
        const QString current = QFileInfo(current_).symLinkTarget();
        const QString now = QFileInfo(current).fileName();
        QStringList generations;
        for (const QString& n : names) {
            if (n.startsWith(u"gen-") && !n.endsWith(u".state")) {
                generations << n;
            }
        }
        EXPECT_TRUE(generations.contains(now)) << names.join(u' ').toStdString();
        EXPECT_LE(generations.size(), 2) << names.join(u' ').toStdString();
        for (const QString& n : names) {
            const bool known = n == u"current" || n == u"publish.lock" || n == u"bases" ||
                               generations.contains(n) ||
                               (n.endsWith(u".state") && generations.contains(n.chopped(6)));
            EXPECT_TRUE(known) << "left over: " << n.toStdString();
        }
    }

    QString key_;
};

TEST_F(PublishInterrupted, AReaderFindsAWholeSetAfterAKillAtEveryStageAndTheNextPublishCompletes) {
    publishToTheEnd();
    const quint64 first = expectWholeSet();
    changeTheSource();

    const char* const stages[] = {"locked",        "archives-made", "manifest-written", "signature-written",
                                  "state-written", "committed",     "switched",         "pruned"};
    quint64 last = first;
    for (const char* stage : stages) {
        SCOPED_TRACE(stage);
        Child child({binary("publish_stop_at"), QString::fromLatin1(stage), source_, out_, key_});
        ASSERT_EQ(child.firstLine(), "stopped\n");
        child.kill();
        const quint64 seen = expectWholeSet();
        // Readers move to the new set exactly when the link switches.
        const bool switched = std::string_view(stage) == "switched" || std::string_view(stage) == "pruned";
        EXPECT_EQ(seen == last, !switched);
        last = seen;
    }

    publishToTheEnd();
    EXPECT_TRUE(timestampGreater(expectWholeSet(), last));
    expectNothingLeftOver();
}

TEST_F(PublishInterrupted, AReaderFindsAWholeSetAfterKillsAtRandomMoments) {
    publishToTheEnd();
    expectWholeSet();
    changeTheSource();

    // The moments spread over what one publication takes here, whatever the build.
    const auto started = std::chrono::steady_clock::now();
    publishToTheEnd();
    const auto span =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    QRandomGenerator random(11);
    for (int round = 0; round < 8; ++round) {
        // A changed file each round, so that every generation differs from the one before.
        put(QStringLiteral("ui/item%1.txt").arg(round), QByteArray("round ") + QByteArray::number(round));
        const auto delay = std::chrono::milliseconds(random.bounded(static_cast<int>(span.count()) + 1));
        SCOPED_TRACE(delay.count());
        Child child(publishCommand());
        child.endsWithin(delay);
        child.kill();
        expectWholeSet();
    }
    publishToTheEnd();
    expectWholeSet();
    expectNothingLeftOver();
}

TEST_F(PublishInterrupted, ASecondPublisherIsRefusedAndWritesNothing) {
    publishToTheEnd();
    changeTheSource();
    Child first({binary("publish_stop_at"), QStringLiteral("locked"), source_, out_, key_});
    ASSERT_EQ(first.firstLine(), "stopped\n");
    const std::map<QString, QByteArray> before = tree(out_);

    const ToolRun second = runProgram(publishCommand().first(), publishCommand().mid(1));
    EXPECT_EQ(second.exitCode, 1);
    EXPECT_THAT(second.err.toStdString(), HasSubstr("another publisher is writing"));
    EXPECT_TRUE(tree(out_) == before) << "the refused publisher wrote to OUT";

    first.kill();
    publishToTheEnd();
    expectWholeSet();
}

}  // namespace
}  // namespace korvalen::test
