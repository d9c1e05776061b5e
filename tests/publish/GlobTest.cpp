/*
 * Checks glob patterns against relative paths in a table of pattern, path and expected answer,
 * then checks that an empty pattern and an unclosed bracket are refused when the Glob is
 * constructed.
 */
#include "Glob.h"

#include <gtest/gtest.h>

namespace korvalen {
namespace {

struct GlobCase {
    const char* pattern;
    const char* path;
    bool matches;
};

void PrintTo(const GlobCase& c, std::ostream* os) {
    *os << c.pattern << " on " << c.path;
}

class GlobTable : public ::testing::TestWithParam<GlobCase> {};

TEST_P(GlobTable, MatchesTheWholeRelativePath) {
    const GlobCase& c = GetParam();
    // The failure message also shows the regular expression made from the pattern, which tells a
    // wrong translation from a wrong match.
    EXPECT_EQ(Glob(QString::fromUtf8(c.pattern)).matches(QString::fromUtf8(c.path)), c.matches)
        << c.pattern << " on " << c.path << " as "
        << Glob::toRegularExpression(QString::fromUtf8(c.pattern)).toStdString();
}

INSTANTIATE_TEST_SUITE_P(
    PublishGlob, GlobTable,
    ::testing::Values(
        GlobCase{"*.exe", "game.exe", true},
        GlobCase{"*.exe", "bin/game.exe", false},                                  // "*" stays in its folder
        GlobCase{"*.exe", "game.exe.bak", false},                                  // anchored at the end
        GlobCase{"bin/*", "bin/a/b", false}, GlobCase{"**/*.dll", "a.dll", true},  // no folder at all
        GlobCase{"**/*.dll", "x/y/a.dll", true}, GlobCase{"data/**", "data/maps/a.dat", true},
        GlobCase{"data/**", "database/a", false}, GlobCase{"a/**/b", "a/b", true},
        GlobCase{"a/**/b", "a/x/y/b", true}, GlobCase{"a/**/b", "ab", false},
        GlobCase{"**", "any/thing", true}, GlobCase{"?.ini", "a.ini", true},
        GlobCase{"?.ini", "/.ini", false}, GlobCase{"[ab]*.txt", "b1.txt", true},
        GlobCase{"[!ab]*.txt", "b1.txt", false}, GlobCase{"[a-c].txt", "c.txt", true},
        GlobCase{"[]].txt", "].txt", true}, GlobCase{"a+b (1).txt", "a+b (1).txt", true},  // no regex leaks
        GlobCase{"a.txt", "aXtxt", false}, GlobCase{"Game.exe", "game.exe", false},        // case-sensitive
        GlobCase{"sav*/*", "saves/slot 1", true}));

TEST(PublishGlob, RefusesWhatCannotBeAPattern) {
    EXPECT_THROW(Glob{QString()}, GlobError);
    EXPECT_THROW(Glob{QStringLiteral("[abc")}, GlobError);
}

}  // namespace
}  // namespace korvalen
