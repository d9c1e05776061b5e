// data.dat: where it lies, how a start-up reads what it finds there, and the atomic write.
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <ostream>
#include <string>

#include "Archives.h"
#include "Printers.h"
#include "update/DataFile.h"

using namespace korvalen;
using namespace korvalen::test;

namespace {

// Checks the eight-byte stamp kept in data.dat from three sides: the path worked out from the game
// executable, the reading of whatever lies at that path, and the replacing write. Reading and
// writing share one format, lowest byte first, and both take a GameFolder, which marks the border
// that a link may not lead across. The read cases are table rows: each builds a fresh folder tree,
// puts one thing in the file's place and expects either a number or a DataFileError.
TEST(DataFile, LiesInTheGameExecutablesFolder) {
    struct Case {
        const char* gameExe;
        const char* path;
    };
    // The executable's name is cut after its last slash, backslash or colon and data.dat is put in
    // its place, with backslashes turned into slashes. So "bin/x64\game" gives "bin/x64/data.dat",
    // "C:game.exe" gives "C:data.dat", and an empty name leaves the file in the game folder
    // itself.
    for (const Case& c : {Case{"game.sh", "/g/data.dat"}, Case{"bin\\game.exe", "/g/bin/data.dat"},
                          Case{"bin/x64\\game", "/g/bin/x64/data.dat"}, Case{"C:game.exe", "/g/C:data.dat"},
                          Case{"", "/g/data.dat"}}) {
        EXPECT_EQ(dataFilePath(QStringLiteral("/g/"), QString::fromLatin1(c.gameExe)),
                  QString::fromLatin1(c.path))
            << c.gameExe;
    }
}

// What a start-up finds at the place: nothing, a file of some length, or something it cannot read.
enum class Odd { None, Folder, Fifo, LinkInside, LinkToNothingInside, LinkOutside, LinkUpAndBack, LinkLoop };
struct ReadCase {
    const char* name;
    std::optional<QByteArray> content;  // none: no file at all
    std::optional<quint64> stamp;       // none: an error
    Odd odd = Odd::None;                // something else of that name instead of a file
};
void PrintTo(const ReadCase& row, std::ostream* out) {
    *out << row.name;
}
class DataFileRead : public ::testing::TestWithParam<ReadCase> {};

// A FIFO is read with nobody writing to it: a read that waited for a writer would never end.
TEST_P(DataFileRead, FollowsTheStartUpRule) {
    QTemporaryDir root;
    const QString game = root.filePath(QStringLiteral("game/"));
    ASSERT_TRUE(QDir().mkpath(game + QStringLiteral("bin")));
    // The file lies one folder below the game folder, so "../stamp" is still inside it while
    // "../../outside" has left it.
    const QString path = game + QStringLiteral("bin/data.dat");
    const QString outside = root.filePath(QStringLiteral("outside"));
    // Eight readable bytes: a link wrongly followed to here would yield a stamp, so the expected
    // exception can only come from refusing the link.
    ASSERT_TRUE(writeFile(outside, QByteArray("\x11\x22\x33\x44\x55\x66\x77\x88", 8)));
    ASSERT_TRUE(writeFile(game + QStringLiteral("stamp"), QByteArray("\x05", 1)));
    if (GetParam().content) {
        ASSERT_TRUE(writeFile(path, *GetParam().content));
    }
    // The target is stored as given, and a relative one is resolved from bin, where the link lies,
    // not from the working directory.
    const auto link = [&](const char* target) {
        return ::symlink(target, QFile::encodeName(path).constData()) == 0;
    };
    // Rows with an odd thing have no content, so nothing yet occupies the path when it is made.
    switch (GetParam().odd) {
        case Odd::None:
            break;
        case Odd::Folder:
            ASSERT_TRUE(QDir().mkpath(path));
            break;
        case Odd::Fifo:
            ASSERT_EQ(::mkfifo(QFile::encodeName(path).constData(), 0644), 0);
            break;
        case Odd::LinkInside:
            ASSERT_TRUE(link("../stamp"));
            break;
        case Odd::LinkToNothingInside:
            ASSERT_TRUE(link("nothing"));
            break;
        case Odd::LinkOutside:
            ASSERT_TRUE(link(QFile::encodeName(outside).constData()));
            break;
        case Odd::LinkUpAndBack:
            ASSERT_TRUE(link("../../outside"));
            break;
        case Odd::LinkLoop:
            ASSERT_TRUE(link("data.dat"));
            break;
    }
    const GameFolder folder(game);
    // A stamp of 0 is a present value and differs from none: a missing or empty file must read as
    // 0 without throwing.
    if (GetParam().stamp) {
        EXPECT_EQ(readDataFile(folder, path), *GetParam().stamp);
    } else {
        EXPECT_THROW(readDataFile(folder, path), DataFileError);
    }
}

// Bytes fill the number from the low end and absent ones count as zero, so 01 02 03 reads as
// 0x030201. The eighth byte, 0x88, lands at the top, and a ninth is ignored.
INSTANTIATE_TEST_SUITE_P(
    Files, DataFileRead,
    ::testing::Values(ReadCase{"Missing", std::nullopt, 0}, ReadCase{"Empty", QByteArray(), 0},
                      ReadCase{"ThreeBytesAreTheLowOnes", QByteArray("\x01\x02\x03", 3), 0x030201},
                      ReadCase{"EightBytes", QByteArray("\x01\x02\x03\x04\x05\x06\x07\x88", 8),
                               0x8807060504030201},
                      ReadCase{"BytesAfterTheEighthIgnored",
                               QByteArray("\x01\x02\x03\x04\x05\x06\x07\x08\xFF", 9), 0x0807060504030201},
                      ReadCase{"AFolderIsAnError", std::nullopt, std::nullopt, Odd::Folder},
                      ReadCase{"AFifoIsAnError", std::nullopt, std::nullopt, Odd::Fifo},
                      ReadCase{"ALinkInsideIsFollowed", std::nullopt, 5, Odd::LinkInside},
                      ReadCase{"ALinkToNothingInsideIsNothing", std::nullopt, 0, Odd::LinkToNothingInside},
                      ReadCase{"ALinkOutsideIsAnError", std::nullopt, std::nullopt, Odd::LinkOutside},
                      ReadCase{"ALinkUpAndOutIsAnError", std::nullopt, std::nullopt, Odd::LinkUpAndBack},
                      ReadCase{"ALinkToItselfIsAnError", std::nullopt, std::nullopt, Odd::LinkLoop}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(DataFile, AFileWithoutReadPermissionIsAnError) {
    if (::geteuid() == 0) {
        GTEST_SKIP() << "root reads a file without read permission";
    }
    QTemporaryDir dir;
    const QString locked = dir.filePath(QStringLiteral("data.dat"));
    // Mode 0200 lets the owner write but not read. The file exists, so it must raise an error and
    // not pass for a missing one, which would read as 0.
    ASSERT_TRUE(writeFile(locked, QByteArray(8, '\x01'), 0200));
    EXPECT_THROW(readDataFile(GameFolder(dir.path()), locked), DataFileError);
}

TEST(DataFile, WriteReplacesWholeAndReadsBack) {
    QTemporaryDir dir;
    const GameFolder folder(dir.path() + QLatin1Char('/'));
    const QString path = dir.filePath(QStringLiteral("data.dat"));
    // Thirty bytes, longer than the eight to be written, so an overwrite in place without
    // truncation would leave a tail.
    ASSERT_TRUE(writeFile(path, "an older and longer state file"));
    writeDataFile(folder, path, 0x1122334455667788);
    // Compares the raw bytes, since readDataFile ignores what follows the eighth and would not
    // notice such a tail. The low byte 0x88 comes first.
    EXPECT_EQ(readFile(path), QByteArray("\x88\x77\x66\x55\x44\x33\x22\x11", 8));
    EXPECT_EQ(readDataFile(folder, path), 0x1122334455667788u);
    // Hidden files are listed too, so that a temporary file with a leading dot would be seen.
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList{QStringLiteral("data.dat")})
        << "no temporary file is left beside it";

    // The write does not create a missing folder; it reports the failure as a DataFileError.
    EXPECT_THROW(writeDataFile(folder, dir.filePath(QStringLiteral("missing/data.dat")), 1), DataFileError);
}

}  // namespace
