#include <QCoreApplication>
#include <QDirIterator>
#include <QFile>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <ostream>

#include "Samples.h"
#include "support/Archives.h"
#include "support/RunLoop.h"
#include "update/ExtractorThread.h"
#include "update/Manifest.h"

namespace korvalen {
namespace {

using test::bzip2;
using test::md5Hex;
using test::noise;
using test::readFile;
using test::wordText;
using test::writeFile;

bool onGuiThread() {
    return QThread::currentThread() == QCoreApplication::instance()->thread();
}

class RecordingLabel : public LabelView {
public:
    QString caption() const override { return caption_; }
    void setCaption(const QString& caption) override {
        offGuiThread |= !onGuiThread();
        caption_ = caption;
        events.append(QStringLiteral("caption ") + caption);
    }
    int tag() const override { return tag_; }
    void setTag(int tag) override {
        offGuiThread |= !onGuiThread();
        tag_ = tag;
        events.append(QStringLiteral("tag %1").arg(tag));
    }

    QStringList events;
    bool offGuiThread = false;

private:
    QString caption_;
    int tag_ = 0;
};

class RecordingBar : public BarView {
public:
    struct Event {
        bool isMax;
        qint64 value;
    };
    qint64 max() const override { return max_; }
    void setMax(qint64 max) override {
        offGuiThread |= !onGuiThread();
        max_ = max;
        events.push_back({true, max});
    }
    qint64 position() const override { return position_; }
    void setPosition(qint64 position) override {
        offGuiThread |= !onGuiThread();
        position_ = position;
        events.push_back({false, position});
    }

    std::vector<Event> events;
    bool offGuiThread = false;

private:
    qint64 max_ = 100;
    qint64 position_ = 0;
};

// The update run's thread, reduced to the part that owns the extractor.
class UpdateThread : public WorkerThread {
public:
    explicit UpdateThread(std::function<void()> body) : body_(std::move(body)) {}
    ~UpdateThread() override { stopAndWait(); }

private:
    void execute() override { body_(); }
    std::function<void()> body_;
};

// A game folder in a temporary directory, entries named as the manifest names them.
class Extractor : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(folder.isValid()); }

    QString exeDir() const { return folder.path() + QLatin1Char('/'); }
    QString local(const QString& path) const { return localPath(exeDir(), path); }

    // The archive as the transfer leaves it: downloaded beside its target, whose folder it made.
    Data entry(const QString& path, const std::optional<QByteArray>& archive, const QString& hash = {},
               bool backup = false) {
        Data data{backup, backupPath(exeDir(), path),           archivePath(exeDir(), path), local(path),
                  hash,   local(path) + QStringLiteral(".part")};
        QDir().mkpath(QFileInfo(data.targetPath).path());
        if (archive) {
            EXPECT_TRUE(writeFile(data.archivePath, *archive));
        }
        return data;
    }

    QStringList partFiles() const {
        QStringList found;
        QDirIterator it(folder.path(), {QStringLiteral("*.part")}, QDir::Files, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            found.append(it.next());
        }
        return found;
    }

    // The transfer's side as the update run plays it: on a thread of its own, which owns the
    // extractor, while this thread serves the hand-overs as the GUI thread does. Returns the
    // extractor's success.
    bool runAll(const QList<Data>& entries, int threads = 0,
                std::chrono::milliseconds interval = std::chrono::milliseconds(40)) {
        std::atomic<bool> success{false};
        UpdateThread update([&] {
            TExtractorThread extractor(&label, &bar, &texts);
            extractor.setGameFolder(&gameFolder);
            extractor.setDecodeThreads(threads);
            extractor.setProgressInterval(interval);
            extractor.start();
            for (const Data& data : entries) {
                extractor.push(data);
            }
            extractor.finish();
            extractor.waitFor();
            success = extractor.finished() && extractor.success();
        });
        EXPECT_TRUE(test::runUntilFinished(update));
        update.waitFor();
        return success;
    }

    QTemporaryDir folder;
    GameFolder gameFolder{exeDir()};
    TextList texts{TextList::english()};
    RecordingLabel label;
    RecordingBar bar;
};

// finish() follows the last push() at once, before the thread has woken: nothing is lost.
TEST_F(Extractor, FinishRightAfterTheLastPushStillUnpacksEverything) {
    const QByteArray a = wordText(200000, 1), b = wordText(70000, 2), c = wordText(5, 3);
    ASSERT_TRUE(writeFile(local(QStringLiteral("c.dat")), "old content of c"));
    const QList<Data> entries{entry(QStringLiteral("a.dat"), bzip2(a), md5Hex(a)),
                              entry(QStringLiteral("data\\maps\\b.dat"), bzip2(b)),
                              entry(QStringLiteral("c.dat"), bzip2(c), md5Hex(c))};
    EXPECT_TRUE(runAll(entries));
    EXPECT_TRUE(readFile(local(QStringLiteral("a.dat"))) == a);
    EXPECT_TRUE(readFile(local(QStringLiteral("data\\maps\\b.dat"))) == b);
    EXPECT_EQ(readFile(local(QStringLiteral("c.dat"))), c);
    for (const Data& data : entries) {
        EXPECT_FALSE(QFile::exists(data.archivePath)) << data.archivePath.toStdString();
    }
    EXPECT_TRUE(partFiles().isEmpty());
    EXPECT_FALSE(label.offGuiThread || bar.offGuiThread);
}

// The first download failed: nothing was queued.
TEST_F(Extractor, FinishWithAnEmptyQueueSucceedsAndShowsNothing) {
    EXPECT_TRUE(runAll({}));
    EXPECT_TRUE(label.events.isEmpty());
    EXPECT_TRUE(bar.events.empty());
}

TEST_F(Extractor, ZeroByteArchiveGivesAnEmptyFile) {
    ASSERT_TRUE(writeFile(local(QStringLiteral("empty.dat")), "old content"));
    const Data data = entry(QStringLiteral("empty.dat"), QByteArray());
    EXPECT_TRUE(runAll({data}));
    EXPECT_TRUE(QFile::exists(data.targetPath));
    EXPECT_EQ(QFileInfo(data.targetPath).size(), 0);
    EXPECT_FALSE(QFile::exists(data.archivePath));
}

// Replacing a file keeps what its permissions were, as writing it in place would have.
TEST_F(Extractor, ReplacedFileKeepsItsPermissions) {
    const QString game = local(QStringLiteral("bin\\game.sh"));
    ASSERT_TRUE(writeFile(game, "#!/bin/sh\necho old\n"));
    const auto executable = QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner |
                            QFileDevice::ReadGroup | QFileDevice::ExeGroup;
    ASSERT_TRUE(QFile::setPermissions(game, executable));
    const QByteArray script = "#!/bin/sh\necho new\n";
    EXPECT_TRUE(runAll({entry(QStringLiteral("bin\\game.sh"), bzip2(script), md5Hex(script))}));
    EXPECT_EQ(readFile(game), script);
    const auto ownerGroupOther = QFileDevice::Permissions::fromInt(0x7077);  // not the "user" view of them
    EXPECT_EQ(QFile::permissions(game) & ownerGroupOther, executable);
}

enum class Hash { None, Wrong };

struct FailureCase {
    const char* name;
    std::function<std::optional<QByteArray>(const QByteArray& plain)> archive;  // nullopt: none on disk
    Hash hash = Hash::None;  // without a hash to compare, the archive alone has to fail
    friend void PrintTo(const FailureCase& row, std::ostream* out) { *out << row.name; }
};

class ExtractorFailures : public Extractor, public ::testing::WithParamInterface<FailureCase> {};

// A failed entry leaves the old file, its archive and nothing else behind, and ends the thread
// without touching the rest of the queue.
TEST_P(ExtractorFailures, KeepTheOldFileAndTheArchiveAndStop) {
    const QByteArray plain = wordText(150000, 4), next = wordText(1000, 5);
    ASSERT_TRUE(writeFile(local(QStringLiteral("x.dat")), "old content of x"));
    const std::optional<QByteArray> archive = GetParam().archive(plain);
    const Data bad =
        entry(QStringLiteral("x.dat"), archive, GetParam().hash == Hash::Wrong ? md5Hex(next) : QString());
    const Data following = entry(QStringLiteral("y.dat"), bzip2(next));
    EXPECT_FALSE(runAll({bad, following}));
    EXPECT_EQ(readFile(bad.targetPath), "old content of x");
    EXPECT_EQ(QFile::exists(bad.archivePath), archive.has_value());
    if (archive) {
        EXPECT_TRUE(readFile(bad.archivePath) == *archive);
    }
    EXPECT_TRUE(partFiles().isEmpty()) << partFiles().join(QLatin1Char(' ')).toStdString();
    EXPECT_FALSE(QFile::exists(following.targetPath));
    EXPECT_TRUE(QFile::exists(following.archivePath));
}

INSTANTIATE_TEST_SUITE_P(
    Archives, ExtractorFailures,
    ::testing::Values(
        FailureCase{"TrailingBytes", [](const QByteArray& plain) { return bzip2(plain) + "junk"; }},
        FailureCase{"NotBzip2", [](const QByteArray& plain) { return plain; }},
        FailureCase{"Truncated", [](const QByteArray& plain) { return bzip2(plain).chopped(100); }},
        FailureCase{"HashMismatch", [](const QByteArray& plain) { return bzip2(plain); }, Hash::Wrong},
        FailureCase{"ArchiveMissing", [](const QByteArray&) { return std::nullopt; }}),
    [](const auto& row) { return std::string(row.param.name); });

TEST_F(Extractor, BackupCopiesTheArchiveIntoNestedFoldersAndAFailedCopyIsNoFailure) {
    const QByteArray a = wordText(3000, 6), b = wordText(3000, 7);
    const QByteArray archiveA = bzip2(a);
    // A file where the backup would need a folder: that copy cannot be made.
    ASSERT_TRUE(writeFile(exeDir() + QStringLiteral("backup/blocked"), "in the way"));
    const Data nested = entry(QStringLiteral("data\\maps\\a.dat"), archiveA, md5Hex(a), true);
    const Data blocked = entry(QStringLiteral("blocked\\b.dat"), bzip2(b), md5Hex(b), true);
    EXPECT_TRUE(runAll({nested, blocked}));
    EXPECT_TRUE(readFile(exeDir() + QStringLiteral("backup/data/maps/a.dat")) == archiveA);
    EXPECT_TRUE(readFile(nested.targetPath) == a);
    EXPECT_TRUE(readFile(blocked.targetPath) == b);
    EXPECT_FALSE(QFile::exists(nested.archivePath));
    EXPECT_FALSE(QFile::exists(blocked.archivePath));
}

// The downloads end while a large file unpacks: the extractor takes the status line and the file
// bar over at that file's next step, and announces the next file before it starts.
TEST_F(Extractor, TakesTheDisplayOverWhenTheDownloadsEndDuringALongExtraction) {
    const QByteArray big = wordText(16 << 20, 8), small = wordText(300000, 9);
    const QByteArray bigArchive = bzip2(big), smallArchive = bzip2(small);
    const Data first = entry(QStringLiteral("data\\big.dat"), bigArchive);
    const Data second = entry(QStringLiteral("small.dat"), smallArchive);
    TExtractorThread extractor(&label, &bar, &texts);
    extractor.setGameFolder(&gameFolder);
    extractor.start();
    extractor.push(first);
    extractor.push(second);

    ASSERT_TRUE(test::spinUntil([&] { return QFile::exists(first.targetPath + QStringLiteral(".part")); }));
    ASSERT_TRUE(QFile::exists(first.archivePath)) << "the extraction ended before the downloads did";
    EXPECT_TRUE(label.events.isEmpty());
    EXPECT_TRUE(bar.events.empty());
    extractor.finish();
    ASSERT_TRUE(test::runUntilFinished(extractor));
    extractor.waitFor();

    ASSERT_TRUE(extractor.success());
    EXPECT_EQ(label.events,
              QStringList({QStringLiteral("caption Extracting big.dat"), QStringLiteral("tag -5"),
                           QStringLiteral("caption Extracting small.dat"), QStringLiteral("tag -5")}));
    // Each file: Max := its archive's size, then positions that climb to it.
    std::vector<qint64> maxima;
    std::vector<qint64> lastPositions;
    qint64 previous = 0;
    for (const RecordingBar::Event& event : bar.events) {
        if (event.isMax) {
            maxima.push_back(event.value);
            lastPositions.push_back(-1);
            previous = 0;
            continue;
        }
        ASSERT_FALSE(maxima.empty()) << "a position before the bar was rescaled";
        EXPECT_GE(event.value, previous);
        EXPECT_LE(event.value, maxima.back());
        previous = lastPositions.back() = event.value;
    }
    EXPECT_EQ(maxima, (std::vector<qint64>{bigArchive.size(), smallArchive.size()}));
    EXPECT_EQ(lastPositions, (std::vector<qint64>{bigArchive.size(), smallArchive.size()}));
    EXPECT_FALSE(label.offGuiThread || bar.offGuiThread);
    EXPECT_TRUE(readFile(first.targetPath) == big);
    EXPECT_TRUE(readFile(second.targetPath) == small);
}

// The owner may go away without finish(): what was queued is still unpacked, and nothing hangs.
TEST_F(Extractor, DestroyingARunningExtractorUnpacksWhatWasQueued) {
    const QByteArray plain = wordText(1000, 10);
    const Data data = entry(QStringLiteral("late.dat"), bzip2(plain));
    {
        TExtractorThread extractor(&label, &bar, &texts);
        extractor.setGameFolder(&gameFolder);
        extractor.start();
        extractor.push(data);
    }
    EXPECT_TRUE(readFile(data.targetPath) == plain);
}

// Small archives around a large one of several blocks: what ends up in the folder and what the
// player sees do not depend on how many threads unpack them. Every file shown is announced (name,
// then its archive's size as the bar's scale) in queue order, its position never past the scale,
// and the last file of the queue is shown ending at its size.
TEST_F(Extractor, AnyNumberOfThreadsGivesTheSameFilesAndAnOrderedDisplay) {
    struct File {
        QString path;
        QByteArray plain;
        QByteArray archive;
    };
    std::vector<File> files;
    const auto add = [&](const QString& path, const QByteArray& plain) {
        files.push_back({path, plain, bzip2(plain)});
    };
    for (int i = 0; i < 40; ++i) {
        add(QStringLiteral("before\\f%1.dat").arg(i), wordText(100 + 97 * i, 100 + i));
    }
    // Random bytes do not compress: an archive of six blocks and more than a megabyte for each of
    // four threads, which is unpacked block by block, and one of three blocks, unpacked whole.
    add(QStringLiteral("data\\large.pak"), noise(5 << 20, 11) + wordText(1 << 20, 12));
    add(QStringLiteral("data\\medium.pak"), noise(2 << 20, 13));
    for (int i = 0; i < 40; ++i) {
        add(QStringLiteral("after\\g%1.dat").arg(i), i % 7 == 3 ? QByteArray() : wordText(5000 + i, 200 + i));
    }
    ASSERT_GT(files[40].archive.size(), 4 << 20);
    for (const int threads : {1, 4}) {
        for (const auto interval : {std::chrono::milliseconds(0), std::chrono::milliseconds(40)}) {
            SCOPED_TRACE(testing::Message() << threads << " threads, interval " << interval.count());
            label.events.clear();
            bar.events.clear();
            QList<Data> entries;
            for (const File& file : files) {
                entries.append(entry(file.path, file.archive, md5Hex(file.plain)));
            }
            ASSERT_TRUE(runAll(entries, threads, interval));
            std::map<QString, qint64> archiveSizes;
            QStringList order;
            for (std::size_t i = 0; i < files.size(); ++i) {
                const Data& data = entries[static_cast<qsizetype>(i)];
                EXPECT_TRUE(readFile(data.targetPath) == files[i].plain) << data.targetPath.toStdString();
                EXPECT_FALSE(QFile::exists(data.archivePath));
                const QString name = QFileInfo(data.targetPath).fileName();
                archiveSizes[name] = files[i].archive.size();
                order.append(name);
            }
            EXPECT_TRUE(partFiles().isEmpty());
            EXPECT_FALSE(label.offGuiThread || bar.offGuiThread);

            // Captions in queue order, each followed by its tag; the bar's maxima are theirs.
            QStringList shown;
            for (qsizetype i = 0; i < label.events.size(); i += 2) {
                ASSERT_TRUE(label.events[i].startsWith(QStringLiteral("caption Extracting ")));
                EXPECT_EQ(label.events.value(i + 1), QStringLiteral("tag -5"));
                shown.append(label.events[i].mid(19));
            }
            ASSERT_FALSE(shown.isEmpty());
            EXPECT_EQ(shown.back(), order.back());
            qsizetype at = 0;
            for (const QString& name : shown) {
                at = order.indexOf(name, at);
                ASSERT_GE(at, 0) << name.toStdString() << " out of queue order";
                ++at;
            }
            if (interval.count() == 0) {
                EXPECT_TRUE(shown.contains(QStringLiteral("large.pak")));
            }
            std::vector<qint64> maxima;
            qint64 max = -1;
            qint64 position = -1;
            for (const RecordingBar::Event& event : bar.events) {
                if (event.isMax) {
                    maxima.push_back(max = event.value);
                    position = -1;
                } else {
                    ASSERT_GE(max, 0) << "a position before the bar was scaled";
                    EXPECT_GE(event.value, position);
                    EXPECT_LE(event.value, max);
                    position = event.value;
                }
            }
            ASSERT_EQ(maxima.size(), static_cast<std::size_t>(shown.size()));
            for (std::size_t i = 0; i < maxima.size(); ++i) {
                EXPECT_EQ(maxima[i], archiveSizes[shown[static_cast<qsizetype>(i)]]);
            }
            EXPECT_EQ(position, archiveSizes[order.back()]);
            for (const Data& data : entries) {
                QFile::remove(data.targetPath);
            }
        }
    }
}

// One bad archive among many small ones unpacked at once: every file before it takes its place,
// none after it does (their archives stay, their part files go), whatever had already been
// unpacked ahead of it.
TEST_F(Extractor, AFailureAmongManyUnpackedAtOncePlacesWhatCameBeforeItOnly) {
    QList<Data> entries;
    std::vector<QByteArray> plains;
    constexpr int kBad = 25;
    for (int i = 0; i < 60; ++i) {
        plains.push_back(wordText(2000 + 13 * i, 300 + i));
        const QString path = QStringLiteral("m\\f%1.dat").arg(i);
        ASSERT_TRUE(writeFile(local(path), "old"));
        entries.append(entry(path, i == kBad ? plains.back() : bzip2(plains.back()), md5Hex(plains.back())));
    }
    EXPECT_FALSE(runAll(entries, 4, std::chrono::milliseconds(0)));
    EXPECT_TRUE(partFiles().isEmpty()) << partFiles().join(QLatin1Char(' ')).toStdString();
    for (int i = 0; i < 60; ++i) {
        const Data& data = entries[i];
        if (i < kBad) {
            EXPECT_TRUE(readFile(data.targetPath) == plains[static_cast<std::size_t>(i)]) << i;
            EXPECT_FALSE(QFile::exists(data.archivePath)) << i;
        } else {
            EXPECT_EQ(readFile(data.targetPath), "old") << i;
            EXPECT_TRUE(QFile::exists(data.archivePath)) << i;
        }
    }
}

// Destroyed while jobs are in flight, with or without finish(): once the destructor has returned
// the folder is as it stays (everything queued placed, no part file), and no job runs any more.
TEST_F(Extractor, DestroyedWhileJobsRunLeavesNothingRunning) {
    for (const bool finishFirst : {false, true}) {
        QList<Data> entries;
        std::vector<QByteArray> plains;
        for (int i = 0; i < 200; ++i) {
            plains.push_back(wordText(500 + i, 400 + i));
            entries.append(
                entry(QStringLiteral("d%1\\f%2.dat").arg(int(finishFirst)).arg(i), bzip2(plains.back())));
        }
        {
            TExtractorThread extractor(&label, &bar, &texts);
            extractor.setGameFolder(&gameFolder);
            extractor.setDecodeThreads(4);
            extractor.start();
            for (const Data& data : entries) {
                extractor.push(data);
            }
            if (finishFirst) {
                extractor.finish();
            }
        }
        EXPECT_TRUE(partFiles().isEmpty());
        for (int i = 0; i < 200; ++i) {
            EXPECT_TRUE(readFile(entries[i].targetPath) == plains[static_cast<std::size_t>(i)]) << i;
            EXPECT_FALSE(QFile::exists(entries[i].archivePath)) << i;
        }
    }
}

}  // namespace
}  // namespace korvalen
