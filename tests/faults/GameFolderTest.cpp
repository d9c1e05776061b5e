// Writing into a game folder full of links: whatever the folder holds, nothing lands outside it.
// A link to a folder inside is followed; one that leads out (directly, through a chain, relative
// or dangling) is refused before anything is created; a link as the last component is replaced,
// never written through.
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>

#include "FolderTree.h"
#include "update/GameFolder.h"

namespace korvalen::test {
namespace {

// Each value picks one branch of the switch in the parameterised test below. A new value needs a
// branch there, or its row would run no step at all and end as not refused.
enum class Op { Write, WriteWhole, RenameInto, MakeFolder, RemoveTree };

// One row: a layout to build, one step to try on one path, and what must come of it. The two
// folders are handed to build because they exist only once the test is running.
struct LinkCase {
    // Also becomes the last part of the test's name through the generator given to the suite, so
    // it must be unique among the rows and made of letters and digits.
    const char* name;
    // Builds the layout in game and outside, both ending with "/".
    std::function<void(const QString& game, const QString& outside)> build;
    Op op;
    const char* path;  // below the game folder
    // True when the step must end in a FolderError. Such rows leave gameAfter empty, since it is
    // compared only for steps that went through.
    bool refused;
    // What the game folder holds afterwards when the step went through (the work folder aside).
    QStringList gameAfter = {};
};
// GoogleTest finds this by argument-dependent lookup and prints the row's name in its messages
// instead of the bytes of the struct.
void PrintTo(const LinkCase& row, std::ostream* out) {
    *out << row.name;
}

class Links : public ::testing::TestWithParam<LinkCase> {
protected:
    // The two folders lie side by side under one temporary root. The rows that climb out with ".."
    // count on that, and on the names "game" and "outside".
    void SetUp() override {
        ASSERT_TRUE(root_.isValid());
        game_ = root_.filePath(QStringLiteral("game/"));
        outside_ = root_.filePath(QStringLiteral("outside/"));
        ASSERT_TRUE(QDir().mkpath(game_) && QDir().mkpath(outside_));
        // Something for each kind of damage to show on: bytes that would change if written through
        // a link, and a folder with a file that would vanish if removed through one.
        ASSERT_TRUE(writeFile(outside_ + QStringLiteral("victim"), "precious"));
        ASSERT_TRUE(QDir().mkpath(outside_ + QStringLiteral("sub")));
        ASSERT_TRUE(writeFile(outside_ + QStringLiteral("sub/kept"), "kept"));
    }

    QTemporaryDir root_;
    QString game_;
    QString outside_;
};

TEST_P(Links, NothingOutsideTheFolderChanges) {
    const LinkCase& row = GetParam();
    row.build(game_, outside_);
    // Taken after build, so that the layout is part of it, and before the step. The planted
    // contents are shorter than the 40 bytes tree() keeps, so they are compared whole.
    const QStringList outsideBefore = tree(outside_);
    const GameFolder folder(game_);
    // Joined as plain text, so that a ".." in the row reaches the folder's methods as written and
    // is not resolved beforehand.
    const QString path = game_ + QString::fromUtf8(row.path);

    bool refused = false;
    std::string why;
    try {
        switch (row.op) {
            case Op::Write: {
                QFile file;
                folder.openForWriting(file, path);
                file.write("written");
                break;
            }
            case Op::WriteWhole:
                folder.writeWhole(path, "whole", std::nullopt, true);
                break;
            case Op::RenameInto: {
                // The source is made under the work folder, so it adds nothing to the game's
                // listing. It is closed before the rename, so that its buffered bytes are in the
                // file by then.
                const QString from = folder.workPath(QStringLiteral("moved"));
                QFile file;
                folder.openForWriting(file, from);
                file.write("moved");
                file.close();
                folder.rename(from, path, true);
                break;
            }
            case Op::MakeFolder:
                folder.makeFolder(path);
                break;
            case Op::RemoveTree:
                folder.removeTree(path);
                break;
        }
    } catch (const FolderError& e) {
        // Only a FolderError counts as a refusal; another type of exception leaves the test body
        // and fails the test.
        refused = true;
        why = e.what();
    }
    EXPECT_EQ(refused, row.refused) << why;
    // Holds for refused and accepted steps alike: a refusal that came after something had been
    // written outside would still fail here.
    EXPECT_EQ(tree(outside_), outsideBefore);
    if (!row.refused) {
        folder.removeTree(game_ + GameFolder::workFolderName());
        EXPECT_EQ(tree(game_), row.gameAfter);
    }
}

// The layout shared by the rows that need just one link out. A failed ASSERT_TRUE returns from
// this function only, which is also why it must return nothing; the test body goes on with the
// failure recorded.
const auto linkOut = [](const QString& game, const QString& outside) {
    ASSERT_TRUE(makeLink(game + QStringLiteral("link"), outside));
};

INSTANTIATE_TEST_SUITE_P(
    Layouts, Links,
    ::testing::Values(
        LinkCase{"WriteThroughALinkOut", linkOut, Op::Write, "link/x", true},
        LinkCase{"WholeThroughALinkOut", linkOut, Op::WriteWhole, "link/x", true},
        LinkCase{"RenameThroughALinkOut", linkOut, Op::RenameInto, "link/victim", true},
        LinkCase{"FolderThroughALinkOut", linkOut, Op::MakeFolder, "link/new/deeper", true},
        LinkCase{"DeeperFolderThroughALinkOut", linkOut, Op::WriteWhole, "link/sub/new/x", true},
        LinkCase{"RemoveThroughALinkOut", linkOut, Op::RemoveTree, "link/sub", true},
        // The link itself goes; what it points at stays.
        LinkCase{"RemoveTheLinkItself", linkOut, Op::RemoveTree, "link", false, {}},
        LinkCase{"RelativeLinkOut",
                 [](const QString& game, const QString&) {
                     ASSERT_TRUE(QDir().mkpath(game + QStringLiteral("data")));
                     // A relative target starts from the folder that holds the link: from
                     // game/data, "../.." is the temporary root, so this leads to outside.
                     ASSERT_TRUE(makeLink(game + QStringLiteral("data/up"), QStringLiteral("../../outside")));
                 },
                 Op::WriteWhole, "data/up/x", true},
        LinkCase{"ChainOfLinksOut",
                 [](const QString& game, const QString& outside) {
                     // The target need not exist yet when a link is made. Seen alone, first points
                     // inside the game folder; only the second step, to outside/sub, leads out.
                     ASSERT_TRUE(makeLink(game + QStringLiteral("first"), game + QStringLiteral("second")));
                     ASSERT_TRUE(makeLink(game + QStringLiteral("second"), outside + QStringLiteral("sub")));
                 },
                 Op::WriteWhole, "first/x", true},
        LinkCase{"DanglingLinkIsNotCreatedThrough",
                 [](const QString& game, const QString& outside) {
                     // Nothing exists at outside/missing, so creating parents through the link
                     // would add it there, and the listing of outside would show it.
                     ASSERT_TRUE(
                         makeLink(game + QStringLiteral("gone"), outside + QStringLiteral("missing")));
                 },
                 Op::WriteWhole, "gone/x", true},
        LinkCase{"FileInTheWay",
                 [](const QString& game, const QString&) {
                     ASSERT_TRUE(writeFile(game + QStringLiteral("file"), "a file"));
                 },
                 Op::WriteWhole, "file/x", true},
        LinkCase{"DotDotIsRefused", [](const QString&, const QString&) {}, Op::WriteWhole,
                 "a/../../outside/x", true},
        // A link as the last component is replaced by the new file, never written through.
        LinkCase{"WholeReplacesALinkToAFileOutside",
                 [](const QString& game, const QString& outside) {
                     // Had the link survived, tree() would list "x -> " and its target; "x =
                     // whole" shows a file of its own in its place.
                     ASSERT_TRUE(makeLink(game + QStringLiteral("x"), outside + QStringLiteral("victim")));
                 },
                 Op::WriteWhole,
                 "x",
                 false,
                 {QStringLiteral("x = whole")}},
        LinkCase{"RenameReplacesALinkToAFolderOutside",
                 [](const QString& game, const QString& outside) {
                     ASSERT_TRUE(makeLink(game + QStringLiteral("x"), outside + QStringLiteral("sub")));
                 },
                 Op::RenameInto,
                 "x",
                 false,
                 {QStringLiteral("x = moved")}},
        LinkCase{"OpeningALinkIsRefused",
                 [](const QString& game, const QString& outside) {
                     // The same layout as for WholeReplacesALinkToAFileOutside, with the other
                     // outcome: opening a path for writing refuses a link there, where writing a
                     // whole file replaces it.
                     ASSERT_TRUE(makeLink(game + QStringLiteral("x"), outside + QStringLiteral("victim")));
                 },
                 Op::Write, "x", true},
        // Links that stay inside the folder are the folder's own business.
        LinkCase{
            "LinkToAFolderInside",
            [](const QString& game, const QString&) {
                ASSERT_TRUE(QDir().mkpath(game + QStringLiteral("real")));
                // The file written as alias/x is listed once, as real/x, because tree() does not
                // descend into links.
                ASSERT_TRUE(makeLink(game + QStringLiteral("alias"), QStringLiteral("real")));
            },
            Op::WriteWhole,
            "alias/x",
            false,
            {QStringLiteral("alias -> real"), QStringLiteral("real/"), QStringLiteral("real/x = whole")}},
        LinkCase{"NewFoldersInside",
                 [](const QString&, const QString&) {},
                 Op::MakeFolder,
                 "a/b/c",
                 false,
                 {QStringLiteral("a/"), QStringLiteral("a/b/"), QStringLiteral("a/b/c/")}}),
    [](const auto& row) { return std::string(row.param.name); });

// exeDir itself may be reached through links; it is what they make it.
TEST(GameFolderRoot, IsOpenedThroughTheLinksThatLeadToIt) {
    QTemporaryDir root;
    ASSERT_TRUE(QDir().mkpath(root.filePath(QStringLiteral("real"))));
    // Here the root itself is a link, which must not count as one leading out. The file is written
    // by the link's path and read back by the real one, so it must have landed in real.
    ASSERT_TRUE(makeLink(root.filePath(QStringLiteral("game")), root.filePath(QStringLiteral("real"))));
    const GameFolder folder(root.filePath(QStringLiteral("game/")));
    folder.writeWhole(root.filePath(QStringLiteral("game/sub/x")), "x", std::nullopt, true);
    EXPECT_EQ(readFile(root.filePath(QStringLiteral("real/sub/x"))), QByteArray("x"));
    // No link is involved here: the path lies beside the root, not below it, and that alone must
    // be refused.
    EXPECT_THROW(folder.writeWhole(root.filePath(QStringLiteral("elsewhere/x")), "x", std::nullopt, true),
                 FolderError);
}

TEST(GameFolderWork, ReservesItsFolderInEveryForm) {
    // Backslashes, a leading "./" or separator, and capitals must not hide the name.
    for (const char* path : {".korvalen-work", ".korvalen-work\\x", "./.korvalen-work/x", ".KORVALEN-WORK/x",
                             "\\.korvalen-work"}) {
        EXPECT_TRUE(GameFolder::inWorkFolder(QString::fromUtf8(path))) << path;
    }
    // The name counts only as the whole first component: deeper down, or as part of a longer name,
    // it is an ordinary game path.
    for (const char* path :
         {"x/.korvalen-work", ".korvalen-work2", "korvalen-work", "data\\.korvalen-work\\x"}) {
        EXPECT_FALSE(GameFolder::inWorkFolder(QString::fromUtf8(path))) << path;
    }
}

}  // namespace
}  // namespace korvalen::test
