// The desktop entry in a temporary home: the program's path survives every character the entry's
// quoting treats specially, read back by the entry format's own rules and, where GLib's tools
// are installed, by a real desktop's parser.
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <vector>

#include "RunLoop.h"
#include "Units/Misc.h"
#include "window/DesktopShortcut.h"

namespace korvalen {
namespace {

// The string escapes of a desktop entry value.
QString unescapeString(const QString& value) {
    QString out;
    for (qsizetype i = 0; i < value.size(); ++i) {
        // A backslash at the very end has nothing to escape and is kept, which also keeps the read
        // of the next character in range.
        if (value[i] != QLatin1Char('\\') || i + 1 == value.size()) {
            out += value[i];
            continue;
        }
        // Steps over the escaped character so that it is not read a second time: \\s gives a
        // backslash and an s, not a backslash and a blank.
        const QChar next = value[++i];
        switch (next.unicode()) {
            case 's':
                out += QLatin1Char(' ');
                break;
            case 'n':
                out += QLatin1Char('\n');
                break;
            case 't':
                out += QLatin1Char('\t');
                break;
            case 'r':
                out += QLatin1Char('\r');
                break;
            case '\\':
                out += QLatin1Char('\\');
                break;
            default:
                // An unknown escape keeps its backslash, so \" reaches splitExec unchanged.
                out += QLatin1Char('\\') + next;
        }
    }
    return out;
}

// Exec after the string escapes: arguments split at blanks, quoted ones with \" \` \$ \\ inside,
// and %% for a literal % everywhere. Returns nothing for what the format does not allow.
std::optional<QStringList> splitExec(const QString& exec) {
    QStringList args;
    QString current;
    // Set from an argument's first character on, quotes included. It lets "" count as one empty
    // argument, which an empty current alone could not show.
    bool inArgument = false;
    for (qsizetype i = 0; i < exec.size(); ++i) {
        const QChar c = exec[i];
        // Only a blank separates arguments, and several in a row add no empty ones. A tab outside
        // quotes is refused further down.
        if (c == QLatin1Char(' ')) {
            if (inArgument) {
                args << current;
                current.clear();
                inArgument = false;
            }
            continue;
        }
        inArgument = true;
        // 100%% gives 100%, while %f or a single % at the end makes the whole value invalid.
        if (c == QLatin1Char('%')) {
            if (i + 1 == exec.size() || exec[i + 1] != QLatin1Char('%')) {
                return std::nullopt;  // a field code
            }
            current += exec[++i];
        } else if (c == QLatin1Char('"')) {
            // Begins after the opening quote and leaves i on the closing one, where the outer loop
            // carries on. Text touching the quotes belongs to the same argument: a"b c"d is the
            // one argument ab cd.
            for (++i;; ++i) {
                // The text ended before the closing quote.
                if (i == exec.size()) {
                    return std::nullopt;
                }
                const QChar q = exec[i];
                if (q == QLatin1Char('"')) {
                    break;
                }
                if (q == QLatin1Char('\\')) {
                    // Inside quotes a backslash may stand before these four characters only. One
                    // backslash in a path therefore takes four in the file: unescapeString turns
                    // four into two, and this step turns two into one.
                    if (i + 1 == exec.size() || !QStringLiteral("\"`$\\").contains(exec[i + 1])) {
                        return std::nullopt;
                    }
                    current += exec[++i];
                } else if (q == QLatin1Char('`') || q == QLatin1Char('$')) {
                    return std::nullopt;  // must be escaped inside quotes
                } else if (q == QLatin1Char('%')) {
                    if (i + 1 == exec.size() || exec[i + 1] != QLatin1Char('%')) {
                        return std::nullopt;
                    }
                    current += exec[++i];
                } else {
                    current += q;
                }
            }
        } else if (QStringLiteral("\t\n\"'\\><~|&;$*?#()`").contains(c)) {
            return std::nullopt;  // reserved outside quotes
        } else {
            current += c;
        }
    }
    // The last argument has no blank after it to close it, so it is added here.
    if (inArgument) {
        args << current;
    }
    return args;
}

// Returns the entry's keys with their string escapes undone, so tests can compare plain text; Exec
// still needs splitExec. A file that cannot be opened gives an empty map, and a repeated key keeps
// its last value. The entry may hold one group only, since a second header line has no = and fails
// the check below.
std::map<QString, QString> readEntry(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return {};
    }
    std::map<QString, QString> keys;
    // Lines are split before the values are unescaped. A line end inside a value is stored as \n
    // and becomes a real one only in unescapeString, so it cannot break a line in two here.
    const QStringList lines = QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    EXPECT_EQ(lines.value(0), QStringLiteral("[Desktop Entry]"));
    for (const QString& line : lines.mid(1)) {
        // The first = ends the key, so a value may hold more of them, as the path with =[] does. A
        // position of 0 would be an empty key and -1 a line without one.
        const qsizetype eq = line.indexOf(QLatin1Char('='));
        EXPECT_GT(eq, 0) << line.toStdString();
        keys[line.left(eq)] = unescapeString(line.mid(eq + 1));
    }
    return keys;
}

// Points HOME and XDG_CONFIG_HOME at a temporary folder for the length of one test, so that
// entries land there and not on the user's desktop. The environment belongs to the whole process,
// so these tests must not run side by side in one process.
class DesktopEntry : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(home_.isValid());
        savedHome_ = qgetenv("HOME");
        savedConfig_ = qgetenv("XDG_CONFIG_HOME");
        qputenv("HOME", QFile::encodeName(home_.path()));
        // Qt looks for user-dirs.dirs in the configuration folder. With HOME alone changed, a
        // XDG_CONFIG_HOME set outside could still lead it to the user's real desktop.
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(home_.filePath(QStringLiteral(".config"))));
        desktop_ = home_.filePath(QStringLiteral("Desktop"));
        // Shows that Qt has taken up the new home. A fatal failure in SetUp keeps the test body
        // from running, so nothing is written to a real desktop.
        ASSERT_EQ(QStandardPaths::writableLocation(QStandardPaths::DesktopLocation), desktop_);
    }
    void TearDown() override {
        qputenv("HOME", savedHome_);
        // qgetenv returns a null array for a variable that was not set. It is removed again in
        // that case, since an empty value is not the same state as no variable.
        if (savedConfig_.isNull()) {
            qunsetenv("XDG_CONFIG_HOME");
        } else {
            qputenv("XDG_CONFIG_HOME", savedConfig_);
        }
    }
    QString entryPath(const QString& name) const {
        return desktop_ + QLatin1Char('/') + name + QStringLiteral(".desktop");
    }

    QTemporaryDir home_;
    // Holds the path only. SetUp does not create the folder, and tests rely on that to see whether
    // CreateDesktopIcon makes it.
    QString desktop_;
    QByteArray savedHome_;
    QByteArray savedConfig_;
};

TEST_F(DesktopEntry, ProgramPathSurvivesTheQuotingRules) {
    const std::vector<QString> targets = {
        QStringLiteral("/opt/korvalen/launcher"),    QStringLiteral("/home/p/My Games/Korvalen/launcher"),
        QStringLiteral("/g/\"double\" 'single'/l"),  QStringLiteral("/g/$HOME/${x}/l"),
        QStringLiteral("/g/100% %f %%u/l"),          QStringLiteral("/g/`id`/l"),
        QStringLiteral("/g/back\\slash\\\\two\\/l"), QStringLiteral("/g/tab\there/new\nline/l"),
        QStringLiteral("/g/~;|&<>*?#()=[]/l"),       QStringLiteral("/g/العربية/l"),
        QStringLiteral(" /leading blank"),
    };
    for (const QString& target : targets) {
        SCOPED_TRACE(target.toStdString());
        // The name is the same in each round, so each entry has to replace the one before it. A
        // leftover would show the previous target in Exec.
        CreateDesktopIcon(target, QStringLiteral("Korvalen"), QStringLiteral("/g/dir with $ and \\/"),
                          QStringLiteral("Play Korvalen"), QStringLiteral("korvalen_launcher"), QString());
        auto keys = readEntry(entryPath(QStringLiteral("Korvalen")));
        EXPECT_EQ(keys[QStringLiteral("Type")], QStringLiteral("Application"));
        EXPECT_EQ(keys[QStringLiteral("Name")], QStringLiteral("Korvalen"));
        EXPECT_EQ(keys[QStringLiteral("Comment")], QStringLiteral("Play Korvalen"));
        // Path is a plain string value without Exec's quoting, so the string escapes alone must
        // bring back its $ and backslash.
        EXPECT_EQ(keys[QStringLiteral("Path")], QStringLiteral("/g/dir with $ and \\/"));
        EXPECT_EQ(keys[QStringLiteral("Icon")], QStringLiteral("korvalen_launcher"));
        // The list has exactly one element. Without quotes, /home/p/My Games/Korvalen/launcher
        // would come back as two arguments split at the blank, and faulty quoting would give no
        // list at all.
        EXPECT_EQ(splitExec(keys[QStringLiteral("Exec")]), QStringList{target});
    }
}

TEST_F(DesktopEntry, IsWrittenExecutableIntoACreatedDesktopAndReplacedWhole) {
    ASSERT_FALSE(QFileInfo::exists(desktop_));
    // The first comment is longer than the second, so writing over the old file without cutting it
    // off would leave a tail behind.
    CreateDesktopIcon(QStringLiteral("/a/launcher"), QStringLiteral("Korvalen Online"), QStringLiteral("/a/"),
                      QStringLiteral("first comment that is longer"), QString(), QString());
    const QString path = entryPath(QStringLiteral("Korvalen Online"));
    ASSERT_TRUE(QFileInfo::exists(path));
    EXPECT_TRUE(QFileInfo(path).permissions() & QFileDevice::ExeOwner);
    // An empty icon argument must leave the key out altogether, not write it with an empty value.
    EXPECT_EQ(readEntry(path).count(QStringLiteral("Icon")), 0u);

    CreateDesktopIcon(QStringLiteral("/b/launcher"), QStringLiteral("Korvalen Online"), QStringLiteral("/b/"),
                      QStringLiteral("second"), QString(), QString());
    auto keys = readEntry(path);
    EXPECT_EQ(keys[QStringLiteral("Comment")], QStringLiteral("second"));
    EXPECT_EQ(keys[QStringLiteral("Path")], QStringLiteral("/b/"));
    EXPECT_TRUE(QFileInfo(path).permissions() & QFileDevice::ExeOwner);
    // Nothing but the entry is left behind.
    EXPECT_EQ(QDir(desktop_).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
              QStringList{QStringLiteral("Korvalen Online.desktop")});
}

TEST_F(DesktopEntry, GoesToTheDesktopTheUsersFoldersName) {
    QDir().mkpath(home_.filePath(QStringLiteral(".config")));
    QFile dirs(home_.filePath(QStringLiteral(".config/user-dirs.dirs")));
    ASSERT_TRUE(dirs.open(QIODevice::WriteOnly));
    // SetUp has already looked up the desktop once, so this test also depends on the file being
    // read anew at the next lookup. $HOME stands for the temporary home.
    dirs.write("XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n");
    dirs.close();
    CreateDesktopIcon(QStringLiteral("/a/launcher"), QStringLiteral("K"), QStringLiteral("/a/"),
                      QStringLiteral("Play Korvalen"), QString(), QString());
    EXPECT_TRUE(QFileInfo::exists(home_.filePath(QStringLiteral("Schreibtisch/K.desktop"))));
}

// Failure is silent here: the caller gets no exception, and whatever stands in the way must stay
// as it was.
TEST_F(DesktopEntry, NothingForAnEmptyNameAndNothingEscapesAFailedWrite) {
    CreateDesktopIcon(QStringLiteral("/a/launcher"), QString(), QStringLiteral("/a/"), QStringLiteral("x"),
                      QString(), QString());
    // With an empty name not even the desktop folder is created.
    EXPECT_FALSE(QFileInfo::exists(desktop_));

    // An entry's name taken by a folder, and a desktop that is a file.
    ASSERT_TRUE(QDir().mkpath(entryPath(QStringLiteral("Taken"))));
    EXPECT_NO_THROW(CreateDesktopIcon(QStringLiteral("/a/launcher"), QStringLiteral("Taken"),
                                      QStringLiteral("/a/"), QStringLiteral("x"), QString(), QString()));
    EXPECT_TRUE(QFileInfo(entryPath(QStringLiteral("Taken"))).isDir());
    // The folder has to go before a plain file can take its name for the second obstacle.
    ASSERT_TRUE(QDir(desktop_).removeRecursively());
    QFile file(desktop_);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.close();
    EXPECT_NO_THROW(CreateDesktopIcon(QStringLiteral("/a/launcher"), QStringLiteral("K"),
                                      QStringLiteral("/a/"), QStringLiteral("x"), QString(), QString()));
    EXPECT_TRUE(QFileInfo(desktop_).isFile());
}

TEST_F(DesktopEntry, TheLaunchersEntryStartsTheRunningLauncher) {
    MakeDesktopShortcut(QStringLiteral("Korvalen"), QStringLiteral("/games/k/"),
                        QStringLiteral("Play Korvalen"));
    auto keys = readEntry(entryPath(QStringLiteral("Korvalen")));
    // MakeDesktopShortcut is given no program path, so it must find the running executable itself,
    // which here is the test.
    EXPECT_EQ(splitExec(keys[QStringLiteral("Exec")]), QStringList{QCoreApplication::applicationFilePath()});
    EXPECT_EQ(keys[QStringLiteral("Path")], QStringLiteral("/games/k/"));
    EXPECT_EQ(keys[QStringLiteral("Icon")], launcherDesktopId());
    // Desktops use this value to match a running window to its entry.
    EXPECT_EQ(keys[QStringLiteral("StartupWMClass")], QCoreApplication::applicationName());
    // The same entry under the id the progress signals name, where docks look for applications.
    const QString applications = home_.filePath(QStringLiteral(".local/share/applications/"));
    // Whole maps are compared, so a key that only one of the two copies has is a failure too.
    EXPECT_EQ(readEntry(applications + launcherDesktopId() + QStringLiteral(".desktop")), keys);
}

// GLib's parser starts the program of an entry at a path with every quoted character in it.
TEST_F(DesktopEntry, ADesktopsOwnParserStartsTheProgram) {
    const QString gio = QStandardPaths::findExecutable(QStringLiteral("gio"));
    const QString validate = QStandardPaths::findExecutable(QStringLiteral("desktop-file-validate"));
    if (gio.isEmpty() || validate.isEmpty()) {
        GTEST_SKIP() << "GLib's gio or desktop-file-validate is not installed (scripts/deps installs them)";
    }
    // GLib checks the program's path before it expands %%, so a % has no place in this path.
    const QString folder = home_.filePath(QStringLiteral("a b \"c\" 'd' $e `f` g\\h ~;|&<>*?#()"));
    ASSERT_TRUE(QDir().mkpath(folder));
    const QString program = folder + QStringLiteral("/run me");
    const QString marker = home_.filePath(QStringLiteral("marker"));
    QFile script(program);
    ASSERT_TRUE(script.open(QIODevice::WriteOnly));
    // Writes its own path and its working directory as path|folder, which shows that the parser
    // undid the quoting and used Path. The marker's place comes through the environment, so Exec
    // needs no extra argument.
    script.write("#!/bin/sh\nprintf '%s|%s' \"$0\" \"$PWD\" > \"$MARKER\"\n");
    // The script must be written out and closed before the launch, as the system refuses to run a
    // file that is still open for writing.
    script.close();
    script.setPermissions(script.permissions() | QFileDevice::ExeOwner);

    CreateDesktopIcon(program, QStringLiteral("Korvalen"), folder, QStringLiteral("Play Korvalen"),
                      QStringLiteral("korvalen_launcher"), QString());
    QProcess check;
    check.start(validate, {entryPath(QStringLiteral("Korvalen"))});
    ASSERT_TRUE(check.waitForFinished(30000));
    EXPECT_EQ(check.exitCode(), 0) << check.readAllStandardOutput().toStdString();

    QProcess launch;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // The program inherits this through gio, which is started with the same environment.
    env.insert(QStringLiteral("MARKER"), marker);
    env.remove(QStringLiteral("DISPLAY"));
    launch.setProcessEnvironment(env);
    launch.start(gio, {QStringLiteral("launch"), entryPath(QStringLiteral("Korvalen"))});
    ASSERT_TRUE(launch.waitForFinished(30000));
    ASSERT_EQ(launch.exitCode(), 0) << launch.readAllStandardError().toStdString();
    // The program runs detached from gio; wait for what it leaves.
    ASSERT_TRUE(test::spinUntil([&] { return QFileInfo(marker).size() > 0; }, std::chrono::seconds(20)));
    // The wait above is for a size over zero, not for the file to exist, because the shell creates
    // the marker before printf fills it.
    QFile result(marker);
    ASSERT_TRUE(result.open(QIODevice::ReadOnly));
    EXPECT_EQ(QString::fromUtf8(result.readAll()), program + QLatin1Char('|') + folder);
}

}  // namespace
}  // namespace korvalen
