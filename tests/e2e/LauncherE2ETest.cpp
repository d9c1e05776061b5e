// The real launcher on a real X server: a variant built from the launcher's sources with settings
// of these tests (its server a loopback port fixed at build time, a desktop entry asked for)
// updates a game folder from a real server and is watched through the screen, the X server, the
// session bus, the files it leaves and its diagnostic log, which QT_LOGGING_RULES switches on.
#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QPainter>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "Archives.h"
#include "Desktop.h"
#include "Publication.h"
#include "TestServer.h"
#include "controls/ALProgressBar.h"
#include "skin/PngPack.h"
#include "window/FormBuilder.h"
#include "window/FormLayout.h"

namespace korvalen::test {
namespace {

const QString kLauncherBuild = QStringLiteral(E2E_LAUNCHER);
const QString kNextBuild = QStringLiteral(E2E_LAUNCHER_NEXT);
const QString kGame = QStringLiteral(E2E_GAME_EXE);
const QString kShortcut = QStringLiteral(E2E_SHORTCUT_NAME);
const QString kBuildDir = QStringLiteral(KORVALEN_BUILD_DIR);
const QString kBundleFirst = QStringLiteral(E2E_BUNDLE_FIRST);
const QString kBundleNext = QStringLiteral(E2E_BUNDLE_NEXT);
const QString kBaseLibraries = QStringLiteral(E2E_BASE_LIBRARIES);
const QString kBaseList = QStringLiteral(E2E_BASE_LIST);
const QString kPublisher = QStringLiteral(E2E_PUBLISHER);
const QString kSystemLibraries = QStringLiteral("/usr/lib/x86_64-linux-gnu");
const QString kLibraryFolder = QStringLiteral("korvalen-launcher-lib");

// program in a sandbox of a player's machine that has nothing beyond a desktop's base: the system
// as it is, but with its library folder replaced by the base packages' files (no Qt, libcurl,
// libbz2, OpenSSL, ICU, nghttp2, no xcb extensions), the temporary folders (the tests' own, the
// display's and the session bus's sockets) writable.
QStringList sandboxed(const QStringList& program) {
    QStringList argv{QStringLiteral("bwrap"),  QStringLiteral("--ro-bind"), QStringLiteral("/"),
                     QStringLiteral("/"),      QStringLiteral("--ro-bind"), kBaseLibraries,
                     kSystemLibraries,         QStringLiteral("--dev"),     QStringLiteral("/dev"),
                     QStringLiteral("--proc"), QStringLiteral("/proc"),     QStringLiteral("--bind"),
                     QStringLiteral("/tmp"),   QStringLiteral("/tmp")};
    if (QDir::tempPath() != QStringLiteral("/tmp")) {
        argv << QStringLiteral("--bind") << QDir::tempPath() << QDir::tempPath();
    }
    argv << QStringLiteral("--die-with-parent") << QStringLiteral("--");
    return argv + program;
}

// The files of the base packages below the system library folder.
QSet<QString> baseLibraries() {
    QSet<QString> out;
    for (const QByteArray& line : readAll(kBaseList).split('\n')) {
        if (!line.isEmpty()) {
            out.insert(kSystemLibraries + QLatin1Char('/') + QString::fromUtf8(line));
        }
    }
    return out;
}

// Every file of a bundle folder, the executable first.
QStringList bundleFiles(const QString& bundle) {
    QStringList out{bundle + QStringLiteral("/korvalen-launcher")};
    QDirIterator it(bundle + QLatin1Char('/') + kLibraryFolder, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        out << it.next();
    }
    return out;
}

void copyFolder(const QString& from, const QString& to) {
    QDir().mkpath(to);
    for (const QString& file : bundleFiles(from)) {
        const QString target = to + file.mid(from.size());
        QDir().mkpath(QFileInfo(target).path());
        QFile::remove(target);
        QFile::copy(file, target);
    }
}

// The stand-in game: it leaves its environment beside it and the folder it was started in as its
// marker, whole through a rename.
QByteArray gameScript() {
    return "#!/bin/sh\n"
           "here=$(dirname \"$0\")\n"
           "env >\"$here/environment\"\n"
           "pwd -P >\"$here/started.tmp\"\n"
           "mv \"$here/started.tmp\" \"$here/started\"\n";
}

// A variable of the player's session that the game must inherit.
const QString kPlayersOwn = QStringLiteral("KORVALEN_PLAYERS_OWN=from the desktop");

// The largest difference of a colour channel between two pictures of the same size.
int difference(const QImage& a, const QImage& b) {
    if (a.size() != b.size() || a.isNull()) {
        return 256;
    }
    const QImage x = a.convertToFormat(QImage::Format_RGB32);
    const QImage y = b.convertToFormat(QImage::Format_RGB32);
    int worst = 0;
    for (int row = 0; row < x.height(); ++row) {
        for (int col = 0; col < x.width(); ++col) {
            const QRgb p = x.pixel(col, row);
            const QRgb q = y.pixel(col, row);
            worst = std::max({worst, std::abs(qRed(p) - qRed(q)), std::abs(qGreen(p) - qGreen(q)),
                              std::abs(qBlue(p) - qBlue(q))});
        }
    }
    return worst;
}

// A bar as the window shows it at position (of 100).
QImage barAt(const form::Control& c, int position) {
    const QString name = QString(c.name);
    TALProgressBar bar;
    bar.SetBackground(formPicture(name + QStringLiteral("_background")));
    bar.SetBar(formPicture(name + QStringLiteral("_bar")));
    bar.SetDecoration(formPicture(name + QStringLiteral("_decoration")));
    bar.SetPeak(formPicture(name + QStringLiteral("_peak")));
    bar.SetPeakX(c.bar.peakOffsetX);
    bar.SetPeakY(c.bar.peakOffsetY);
    bar.SetMax(100);
    bar.SetPosition(position);
    return bar.Buffer();
}

// A bar as the window shows it at its end: full, so without its peak.
QImage fullBar(const form::Control& c) {
    const QString name = QString(c.name);
    TALProgressBar bar;
    bar.SetBackground(formPicture(name + QStringLiteral("_background")));
    bar.SetBar(formPicture(name + QStringLiteral("_bar")));
    bar.SetDecoration(formPicture(name + QStringLiteral("_decoration")));
    bar.SetPeak(formPicture(name + QStringLiteral("_peak")));
    bar.SetMax(100);
    bar.SetPosition(100);
    return bar.Buffer();
}

// A picture button as the window shows it: its picture over the background art beneath it, within
// the window's shape, which was taken once from the picture it had then (shownAtStart).
QImage buttonOverArt(const form::Control& c, int packId, int shownAtStart) {
    TPngPack pack;
    pack.Load(QStringLiteral("1"));
    QImage picture;
    pack.GetImage(packId, picture);
    QImage shape;
    pack.GetImage(shownAtStart, shape);
    QImage out = formPicture(QStringLiteral("background"))
                     .copy(c.geometry)
                     .convertToFormat(QImage::Format_ARGB32_Premultiplied);
    QPainter painter(&out);
    QRegion visible;
    for (int y = 0; y < shape.height(); ++y) {
        for (int x = 0; x < shape.width(); ++x) {
            if (qAlpha(shape.pixel(x, y)) != 0) {
                visible += QRect(x, y, 1, 1);
            }
        }
    }
    painter.setClipRegion(visible);
    painter.drawImage(0, 0, picture);
    return out;
}

QString md5Of(const QString& path) {
    return QString::fromLatin1(
        QCryptographicHash::hash(readAll(path), QCryptographicHash::Md5).toHex().toUpper());
}

struct Layers {
    Window background;
    Window foreground;
};

class Launcher : public ::testing::Test {
protected:
    static void SetUpTestSuite() { desktop_ = new Desktop; }
    static void TearDownTestSuite() {
        delete desktop_;
        desktop_ = nullptr;
    }

    void SetUp() override {
        ASSERT_TRUE(root_.isValid());
        const QString root = QFileInfo(root_.path()).canonicalFilePath();
        home_ = root + QStringLiteral("/home");
        runtime_ = root + QStringLiteral("/run");
        game_ = root + QStringLiteral("/Korvalen Game");
        elsewhere_ = root + QStringLiteral("/elsewhere");
        for (const QString& dir : {home_, runtime_, game_, elsewhere_}) {
            ASSERT_TRUE(QDir().mkpath(dir));
        }
        ::chmod(QFile::encodeName(runtime_).constData(), 0700);
        log_ = root + QStringLiteral("/launcher.log");
    }

    void TearDown() override {
        for (Child* child : {&launcher_, &second_}) {
            child->end();
        }
        // A launcher that a self-update started is not our child: it is ended by its id.
        for (const Window& w : desktop_->windows(QStringLiteral("Korvalen"))) {
            if (w.pid > 0) {
                ::kill(w.pid, SIGTERM);
            }
        }
        if (HasFailure()) {
            std::fprintf(stderr, "launcher log:\n%s\n", readAll(log_).constData());
            if (server_) {
                for (const std::string& path : server_->paths()) {
                    std::fprintf(stderr, "served %s\n", path.c_str());
                }
            }
            std::fprintf(
                stderr, "%s\n",
                run({QStringLiteral("/bin/ls"), QStringLiteral("-laR"), game_}, {}).output.constData());
        }
        server_.reset();
    }

    // paced: the address of an archive that is sent 16 KiB at a time, 20 pieces a second.
    void publish(const std::vector<PublishedFile>& files,
                 const std::optional<PublishedFile>& self = std::nullopt, const QString& paced = QString()) {
        const QString served = root_.filePath(QStringLiteral("served"));
        ASSERT_TRUE(publishInto(served, files, self));
        serve(served, paced);
    }

    void serve(const QString& served, const QString& paced = QString()) {
        server_ = std::make_unique<TestServer>(E2E_PORT);
        if (!paced.isEmpty()) {
            const auto bytes = std::make_shared<QByteArray>(readAll(served + paced));
            server_->server().set_pre_routing_handler([paced = paced.toStdString(), bytes](
                                                          const httplib::Request& request,
                                                          httplib::Response& response) {
                if (request.path != paced) {
                    return httplib::Server::HandlerResponse::Unhandled;
                }
                response.set_content_provider(
                    static_cast<std::size_t>(bytes->size()), "application/octet-stream",
                    [bytes](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                        std::this_thread::sleep_for(50ms);
                        return sink.write(bytes->constData() + offset, std::min<std::size_t>(length, 16384));
                    });
                return httplib::Server::HandlerResponse::Handled;
            });
        }
        server_->serveDirectory(served);
        server_->start();
    }

    void place(const QString& build, const QString& as = QStringLiteral("korvalen-launcher")) {
        const QString target = game_ + QLatin1Char('/') + as;
        QFile::remove(target);
        ASSERT_TRUE(QFile::copy(build, target));
        ::chmod(QFile::encodeName(target).constData(), 0755);
    }

    QString launcherPath() const { return game_ + QStringLiteral("/korvalen-launcher"); }

    QStringList environment() const {
        QStringList env = desktop_->environment();
        env << QStringLiteral("HOME=") + home_ << QStringLiteral("XDG_RUNTIME_DIR=") + runtime_
            << QStringLiteral("QT_QPA_PLATFORM=xcb")
            << QStringLiteral("QT_LOGGING_RULES=korvalen.window.debug=true")
            << QStringLiteral("LANG=C.UTF-8");
        for (const char* name : {"PATH", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
            if (qEnvironmentVariableIsSet(name)) {
                env << QString::fromLatin1(name) + QLatin1Char('=') + qEnvironmentVariable(name);
            }
        }
        // The launcher is a Qt program on a desktop: Qt's own threads (the display's, QtDBus's) and
        // libdbus hand memory to the GUI thread under locks of those uninstrumented libraries,
        // which the thread sanitizer cannot see. It is told to disregard what those libraries do
        // through its interceptors; every access of our own code stays checked.
        if (qEnvironmentVariableIsSet("TSAN_OPTIONS")) {
            env << QStringLiteral("TSAN_OPTIONS=") + qEnvironmentVariable("TSAN_OPTIONS") +
                       QStringLiteral(":ignore_noninstrumented_modules=1");
        }
        return env;
    }

    // Started from a folder of its own, not the game's.
    void start(Child& child, const QString& log) { start(child, log, {launcherPath()}, environment()); }
    void start(Child& child, const QString& log, const QStringList& program, const QStringList& env) {
        child.start(program, {env, elsewhere_, log});
    }

    // As a player's session starts it: no toolkit setting of ours, a variable of the player's own.
    QStringList playersEnvironment() const {
        QStringList env = environment().filter(QRegularExpression(QStringLiteral("^(?!QT_QPA_PLATFORM=)")));
        env << kPlayersOwn;
        return env;
    }

    QStringList gameEnvironment() const {
        return QString::fromLocal8Bit(readAll(QFileInfo(game_ + QLatin1Char('/') + kGame).path() +
                                              QStringLiteral("/environment")))
            .split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }

    bool logged(const QString& line, std::chrono::milliseconds limit = 30s) const {
        return waitUntil([&] { return readAll(log_).contains(line.toUtf8()); }, limit);
    }

    // The launcher's two windows, told apart by their sizes.
    std::optional<Layers> layers() const {
        Layers out;
        int found = 0;
        for (const Window& w : desktop_->windows(QStringLiteral("Korvalen"))) {
            if (w.geometry.size() == QSize(800, 599)) {
                out.background = w;
                found |= 1;
            } else if (w.geometry.size() == QSize(800, 600)) {
                out.foreground = w;
                found |= 2;
            }
        }
        return found == 3 ? std::optional<Layers>(out) : std::nullopt;
    }

    std::optional<Layers> waitForLayers() const {
        std::optional<Layers> out;
        waitUntil([&] { return (out = layers()).has_value(); }, 20s);
        return out;
    }

    bool click(QPoint at) const {
        return desktop_->xdotool({QStringLiteral("mousemove"), QString::number(at.x()),
                                  QString::number(at.y()), QStringLiteral("click"), QStringLiteral("1")});
    }

    // Presses the left button at from, moves to to in a few steps, and lets go.
    bool dragFromTo(QPoint from, QPoint to) const {
        QStringList args{QStringLiteral("mousemove"), QString::number(from.x()), QString::number(from.y()),
                         QStringLiteral("mousedown"), QStringLiteral("1")};
        for (int step = 1; step <= 4; ++step) {
            const QPoint p = from + (to - from) * step / 4;
            args << QStringLiteral("mousemove") << QString::number(p.x()) << QString::number(p.y());
        }
        args << QStringLiteral("mouseup") << QStringLiteral("1");
        return desktop_->xdotool(args);
    }

    static Desktop* desktop_;
    QTemporaryDir root_;
    QString home_, runtime_, game_, elsewhere_, log_;
    std::unique_ptr<TestServer> server_;
    Child launcher_;
    Child second_;
};

Desktop* Launcher::desktop_ = nullptr;

TEST_F(Launcher, UpdatesTheFolderShowsTheEndAndStartsTheGame) {
    // The large file comes slowly, so that the window can be seen at work.
    publish({{kGame, gameScript()},
             {QStringLiteral("data/world.pak"), sampleBytes(2'000'000, 3)},
             {QStringLiteral("data/zone/part.dat"), sampleBytes(300'000, 4)}},
            std::nullopt, QStringLiteral("/data/world.pak.bz2"));
    place(kLauncherBuild);
    Child monitor;
    const QString signals_ = root_.filePath(QStringLiteral("signals"));
    // Line by line into its file, so that it can be read while it runs.
    monitor.start({QStringLiteral("stdbuf"), QStringLiteral("-oL"), QStringLiteral("dbus-monitor"),
                   QStringLiteral("--address"), desktop_->busAddress(),
                   QStringLiteral("type='signal',interface='com.canonical.Unity.LauncherEntry'")},
                  {environment(), QString(), signals_});
    ASSERT_TRUE(waitUntil([&] { return readAll(signals_).contains("NameLost"); }, 10s))
        << "dbus-monitor is not up: " << readAll(signals_).toStdString();

    start(launcher_, log_, {launcherPath()}, playersEnvironment());

    // At work: both bars part-way, the size and the speed shown.
    ASSERT_TRUE(waitUntil(
        [&] {
            const QByteArray log = readAll(log_);
            return log.contains("speedStatus: ") &&
                   log.mid(log.lastIndexOf("speedStatus: ")).split('\n').value(0).trimmed() !=
                       "korvalen.window: speedStatus:";
        },
        30s))
        << "the speed line showed nothing";
    {
        const std::optional<Layers> windows = waitForLayers();
        ASSERT_TRUE(windows);
        const QPoint at = windows->foreground.geometry.topLeft();
        const QImage screen = desktop_->screenshot();
        const auto partWay = [&](const form::Control& c) {
            const QImage shown = screen.copy(c.geometry.translated(at));
            return difference(shown, barAt(c, 100)) > 2 && difference(shown, barAt(c, 0)) > 2;
        };
        EXPECT_TRUE(partWay(form::file_progress) && partWay(form::total_progress));
        QDir().mkpath(kBuildDir + QStringLiteral("/e2e"));
        EXPECT_TRUE(screen.copy(QRect(at, QSize(800, 600)))
                        .save(kBuildDir + QStringLiteral("/e2e/launcher-running.png")));
    }

    ASSERT_TRUE(logged(QStringLiteral("lblStatus: You may start the game")));
    ASSERT_TRUE(logged(QStringLiteral("StartBtn: enabled")));
    EXPECT_EQ(md5Of(game_ + QStringLiteral("/data/world.pak")), md5Hex(sampleBytes(2'000'000, 3)));

    // On the screen: both bars full, the start button lit, the windows one above the other.
    const std::optional<Layers> windows = waitForLayers();
    ASSERT_TRUE(windows);
    const QPoint origin = windows->foreground.geometry.topLeft();
    EXPECT_EQ(windows->background.geometry.topLeft(), origin) << "both are centred on the screen";
    const QImage fileBar = fullBar(form::file_progress);
    const QImage totalBar = fullBar(form::total_progress);
    const QImage start = buttonOverArt(form::StartBtn, 58, 57);
    QImage screen;
    const auto shown = [&](const form::Control& c) { return screen.copy(c.geometry.translated(origin)); };
    // The status line, declared after the total bar, lies over the bar's last rows.
    const int totalRows = form::lblStatus.geometry.top() - form::total_progress.geometry.top();
    const auto totalDifference = [&] {
        return difference(shown(form::total_progress).copy(0, 0, totalBar.width(), totalRows),
                          totalBar.copy(0, 0, totalBar.width(), totalRows));
    };
    const bool looksDone = waitUntil(
        [&] {
            screen = desktop_->screenshot();
            return difference(shown(form::file_progress), fileBar) <= 2 && totalDifference() <= 2 &&
                   difference(shown(form::StartBtn), start) <= 3;
        },
        10s);
    EXPECT_TRUE(looksDone) << "file bar off by " << difference(shown(form::file_progress), fileBar)
                           << ", total bar by " << totalDifference() << ", start button by "
                           << difference(shown(form::StartBtn), start);
    QDir().mkpath(kBuildDir + QStringLiteral("/e2e"));
    EXPECT_TRUE(
        screen.copy(QRect(origin, QSize(800, 600))).save(kBuildDir + QStringLiteral("/e2e/launcher.png")));

    // The desktop entry, asked for by this build's settings, with the launcher's icon beside it.
    const QString entry = QString::fromUtf8(
        readAll(home_ + QStringLiteral("/Desktop/") + kShortcut + QStringLiteral(".desktop")));
    EXPECT_TRUE(entry.contains(QStringLiteral("\nExec=\"") + launcherPath() + QStringLiteral("\"\n")))
        << entry.toStdString();
    EXPECT_TRUE(entry.contains(QStringLiteral("\nPath=") + game_ + QStringLiteral("/\n")))
        << entry.toStdString();
    EXPECT_TRUE(entry.contains(QStringLiteral("\nComment=Play Korvalen\n")));
    EXPECT_TRUE(entry.contains(QStringLiteral("\nIcon=korvalen_launcher\n")));
    for (const int size : {48, 256}) {
        EXPECT_EQ(
            readAll(home_ +
                    QStringLiteral("/.local/share/icons/hicolor/%1x%1/apps/korvalen_launcher.png").arg(size)),
            readAll(QStringLiteral(":/icons/%1.png").arg(size)))
            << size;
    }

    // The desktop's launcher entry saw the progress, and saw it hidden at the end.
    ASSERT_TRUE(waitUntil([&] { return readAll(signals_).count("member=Update") >= 3; }, 5s));
    const QList<QByteArray> updates = readAll(signals_).split('\n');
    std::vector<std::pair<double, bool>> seen;  // progress, visible
    for (qsizetype i = 0; i < updates.size(); ++i) {
        if (!updates[i].contains("member=Update") || i + 10 >= updates.size()) {
            continue;
        }
        EXPECT_TRUE(updates[i].contains("path=/com/canonical/unity/launcherentry/korvalen_launcher"));
        EXPECT_TRUE(updates[i + 1].contains("\"application://korvalen_launcher.desktop\""));
        const double progress = updates[i + 5].mid(updates[i + 5].indexOf("double") + 6).trimmed().toDouble();
        seen.emplace_back(progress, updates[i + 9].contains("boolean true"));
    }
    ASSERT_FALSE(seen.empty());
    // How many steps the progress takes depends on how fast the bytes come; that it is shown
    // while the run goes, within its range, does not.
    EXPECT_TRUE(std::any_of(seen.begin(), seen.end(), [](auto s) { return s.second; })) << "progress shown";
    EXPECT_TRUE(std::all_of(seen.begin(), seen.end(), [](auto s) { return s.first >= 0 && s.first <= 1; }));
    EXPECT_FALSE(seen.back().second) << "no progress shown once the run has ended";

    // Start: the game runs, as a program of its own, from the folder the launcher was started
    // in, and the launcher ends with 0.
    ASSERT_TRUE(click(origin + form::StartBtn.geometry.center()));
    const QString marker = QFileInfo(game_ + QLatin1Char('/') + kGame).path() + QStringLiteral("/started");
    ASSERT_TRUE(waitUntil([&] { return QFileInfo::exists(marker); }, 10s));
    EXPECT_EQ(QString::fromLocal8Bit(readAll(marker)).trimmed(), elsewhere_);
    EXPECT_EQ(launcher_.waitFor(10s), std::optional<int>(0));
    // The player's environment, not what the launcher chose for its own windows.
    const QStringList game = gameEnvironment();
    EXPECT_TRUE(game.contains(kPlayersOwn));
    EXPECT_TRUE(game.filter(QRegularExpression(QStringLiteral("^QT_QPA_PLATFORM="))).isEmpty())
        << game.join(QLatin1Char(' ')).toStdString();
}

TEST_F(Launcher, MovesMinimisesAndComesBackAsOneWindowAndStaysAlone) {
    publish({{kGame, gameScript()}});
    place(kLauncherBuild);
    start(launcher_, log_);
    ASSERT_TRUE(logged(QStringLiteral("StartBtn: enabled")));
    std::optional<Layers> before = waitForLayers();
    ASSERT_TRUE(before);
    const QPoint origin = before->foreground.geometry.topLeft();

    // A drag of the status label moves both windows by the pointer's way.
    const QPoint delta(-83, 47);
    const QPoint label = origin + form::lblStatus.geometry.center();
    ASSERT_TRUE(dragFromTo(label, label + delta));
    std::optional<Layers> after;
    const bool moved = waitUntil(
        [&] {
            after = layers();
            return after && after->foreground.geometry.topLeft() == origin + delta &&
                   after->background.geometry.topLeft() == origin + delta;
        },
        5s);
    ASSERT_TRUE(after);
    EXPECT_TRUE(moved) << "foreground at " << after->foreground.geometry.x() << ","
                       << after->foreground.geometry.y() << ", background at "
                       << after->background.geometry.x() << "," << after->background.geometry.y();
    const QPoint moved_origin = origin + delta;

    // A press on a picture button drags nothing, and let go outside it, it clicks nothing.
    const QPoint fullCheck = moved_origin + form::FullCheckBtn.geometry.center();
    ASSERT_TRUE(dragFromTo(fullCheck, fullCheck + QPoint(120, -200)));
    // The background, seen where the foreground is not, drags both as well.
    const QPoint sky = moved_origin + QPoint(400, 300);
    ASSERT_TRUE(dragFromTo(sky, sky + QPoint(30, 20)));
    EXPECT_TRUE(waitUntil(
        [&] {
            after = layers();
            return after && after->foreground.geometry.topLeft() == moved_origin + QPoint(30, 20) &&
                   after->background.geometry.topLeft() == moved_origin + QPoint(30, 20);
        },
        5s));
    EXPECT_EQ(readAll(log_).count("FullCheckBtn: disabled"), 2) << "no full check was started";
    const QPoint now = moved_origin + QPoint(30, 20);

    // Minimised together, and back together.
    const auto minimise = [&] {
        return click(now + form::MinBtn.geometry.center()) &&
               waitUntil([&] { return desktop_->windows(QStringLiteral("Korvalen")).empty(); }, 5s);
    };
    ASSERT_TRUE(minimise());
    ASSERT_TRUE(desktop_->xdotool({QStringLiteral("windowactivate"), before->background.id}));
    EXPECT_TRUE(waitUntil([&] { return layers().has_value(); }, 5s));

    // A second launcher in the same folder brings the first back to the front and leaves at once
    // with 0; the first runs on.
    ASSERT_TRUE(minimise());
    start(second_, root_.filePath(QStringLiteral("second.log")));
    EXPECT_EQ(second_.waitFor(10s), std::optional<int>(0));
    EXPECT_TRUE(waitUntil([&] { return layers().has_value(); }, 5s)) << "the first is back";
    EXPECT_TRUE(launcher_.running());
    EXPECT_FALSE(readAll(root_.filePath(QStringLiteral("second.log"))).contains("first frame shown"));

    // The close button ends the launcher at once, with 0.
    ASSERT_TRUE(click(now + form::CloseBtn.geometry.center()));
    EXPECT_EQ(launcher_.waitFor(10s), std::optional<int>(0));
}

// Whatever the window manager does to either window (a move, as by a keyboard, Alt-drag or
// snapping; a minimise, as from the taskbar; a close, as from its menu) it does to the launcher as
// a whole.
TEST_F(Launcher, TheWindowManagersActionsOnEitherWindowAreTheLaunchersAsAWhole) {
    publish({{kGame, gameScript()}});
    place(kLauncherBuild);
    enum class Action { Move, Minimise, Close };
    struct Case {
        const char* what;
        bool onForeground;
        Action action;
    };
    const std::vector<Case> cases = {
        {"move of the background", false, Action::Move},
        {"move of the foreground", true, Action::Move},
        {"minimise of the background", false, Action::Minimise},
        {"minimise of the foreground", true, Action::Minimise},
        {"close of the background", false, Action::Close},
        {"close of the foreground", true, Action::Close},
    };
    const auto at = [](const std::optional<Layers>& l) {
        return !l ? std::string("no windows")
                  : QStringLiteral("background at %1,%2, foreground at %3,%4")
                        .arg(l->background.geometry.x())
                        .arg(l->background.geometry.y())
                        .arg(l->foreground.geometry.x())
                        .arg(l->foreground.geometry.y())
                        .toStdString();
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Child launcher;
        const QString log = root_.filePath(QStringLiteral("wm-%1.log").arg(++n));
        start(launcher, log);
        ASSERT_TRUE(waitUntil([&] { return readAll(log).contains("StartBtn: enabled"); }, 30s));
        const std::optional<Layers> before = waitForLayers();
        ASSERT_TRUE(before);
        const QString target = c.onForeground ? before->foreground.id : before->background.id;
        std::optional<Layers> after;
        switch (c.action) {
            case Action::Move: {
                const QPoint to = before->background.geometry.topLeft() + QPoint(-120, -70);
                ASSERT_TRUE(desktop_->xdotool({QStringLiteral("windowmove"), target, QString::number(to.x()),
                                               QString::number(to.y())}));
                EXPECT_TRUE(waitUntil(
                    [&] {
                        after = layers();
                        return after && after->background.geometry.topLeft() == to &&
                               after->foreground.geometry.topLeft() == to;
                    },
                    5s))
                    << at(after);
                break;
            }
            case Action::Minimise:
                ASSERT_TRUE(desktop_->xdotool({QStringLiteral("windowminimize"), target}));
                EXPECT_TRUE(
                    waitUntil([&] { return desktop_->windows(QStringLiteral("Korvalen")).empty(); }, 5s))
                    << "still shown: " << at(layers());
                // Back from the taskbar, which knows the background alone.
                ASSERT_TRUE(desktop_->xdotool({QStringLiteral("windowactivate"), before->background.id}));
                EXPECT_TRUE(waitUntil(
                    [&] {
                        after = layers();
                        return after &&
                               after->foreground.geometry.topLeft() == after->background.geometry.topLeft();
                    },
                    5s))
                    << at(after);
                EXPECT_TRUE(launcher.running());
                break;
            case Action::Close:
                ASSERT_EQ(run({QStringLiteral("wmctrl"), QStringLiteral("-i"), QStringLiteral("-c"), target},
                              environment())
                              .status,
                          0);
                EXPECT_EQ(launcher.waitFor(10s), std::optional<int>(0));
                EXPECT_TRUE(desktop_->windows(QStringLiteral("Korvalen")).empty());
                break;
        }
        launcher.end();
        ASSERT_TRUE(waitUntil([&] { return desktop_->windows(QStringLiteral("Korvalen")).empty(); }, 5s));
    }
}

TEST_F(Launcher, EndsWithOneAndNoWindowWhenTheStateFileCannotBeRead) {
    publish({{kGame, gameScript()}});
    place(kLauncherBuild);
    // Something is there by data.dat's name that cannot be read as a file.
    ASSERT_TRUE(
        QDir().mkpath(QFileInfo(game_ + QLatin1Char('/') + kGame).path() + QStringLiteral("/data.dat")));
    start(launcher_, log_);
    EXPECT_EQ(launcher_.waitFor(20s), std::optional<int>(1));
    EXPECT_FALSE(readAll(log_).contains("first frame shown"));
    EXPECT_TRUE(desktop_->windows(QStringLiteral("Korvalen")).empty());
    EXPECT_TRUE(server_->requests().empty());
}

TEST_F(Launcher, SelfUpdateSwapsInTheNewBuildWhichStartsAndFindsEverythingUpToDate) {
    // Stripped copies: the same programs, small enough to publish in a moment.
    const QString first = root_.filePath(QStringLiteral("first"));
    const QString next = root_.filePath(QStringLiteral("next"));
    for (const auto& [from, to] : {std::pair{kLauncherBuild, first}, std::pair{kNextBuild, next}}) {
        ASSERT_EQ(run({QStringLiteral("strip"), QStringLiteral("-o"), to, from}, {}, 60s).status, 0);
    }
    ASSERT_NE(md5Of(first), md5Of(next)) << "the two builds differ in one setting";
    publish({{kGame, gameScript()}}, PublishedFile{QStringLiteral("korvalen-launcher"), readAll(next)});
    place(first);
    ASSERT_TRUE(writeFile(game_ + QLatin1Char('/') + kGame, gameScript()));

    start(launcher_, log_);
    EXPECT_EQ(launcher_.waitFor(30s), std::optional<int>(0)) << "the old build quits for the swap";

    // The new build comes up in its place, under the same name, checks the folder and lets the
    // player start the game: only then does Start start it.
    std::optional<Layers> windows;
    ASSERT_TRUE(waitUntil(
        [&] {
            windows = layers();
            return windows && windows->foreground.pid != launcher_.pid();
        },
        30s));
    const QString marker = QFileInfo(game_ + QLatin1Char('/') + kGame).path() + QStringLiteral("/started");
    const QPoint start = windows->foreground.geometry.topLeft() + form::StartBtn.geometry.center();
    EXPECT_TRUE(waitUntil(
        [&] { return click(start) && waitUntil([&] { return QFileInfo::exists(marker); }, 300ms); }, 30s));
    EXPECT_EQ(md5Of(launcherPath()), md5Of(next));
    EXPECT_EQ(QFileInfo(launcherPath()).permissions() & QFile::ExeOwner, QFile::ExeOwner);
    EXPECT_FALSE(QFileInfo::exists(game_ + QStringLiteral("/korvalen-launcher.new")));
    EXPECT_FALSE(QFileInfo::exists(game_ + QStringLiteral("/update.sh")));
    EXPECT_TRUE(
        QFileInfo::exists(QFileInfo(game_ + QLatin1Char('/') + kGame).path() + QStringLiteral("/data.dat")))
        << "the new build's run completed";
    const pid_t newBuild = windows->foreground.pid;
    EXPECT_TRUE(waitUntil([&] { return ::kill(newBuild, 0) != 0; }, 10s))
        << "the new build ended after Start";
}

// The bundle as a player's machine runs it, one whose system has none of the launcher's libraries:
// published by the operator's steps (the library folder as client files, the executable as the
// launcher's build), it updates the folder, the library folder among it, using nothing outside
// the bundle and the base; then replaces itself with a build of another spare text, which finds
// everything up to date.
TEST_F(Launcher, TheBundleUpdatesAndReplacesItselfOnAMachineWithNothingBeyondTheBase) {
    const Ran probe = run(sandboxed({QStringLiteral("/bin/true")}), {}, 20s);
    if (probe.status != 0) {
        GTEST_SKIP() << "bubblewrap cannot make its sandbox on this machine (user namespaces?): "
                     << probe.output.toStdString();
    }
    // The operator's steps: the library folder into the client, the executable as --self.
    const QString client = root_.filePath(QStringLiteral("client"));
    const QString out = root_.filePath(QStringLiteral("out"));
    copyFolder(kBundleFirst, client);
    QFile::remove(client + QStringLiteral("/korvalen-launcher"));
    ASSERT_TRUE(writeFile(client + QLatin1Char('/') + kGame, gameScript()));
    const auto publishWith = [&](const QString& build) {
        const Ran published =
            run({kPublisher, QStringLiteral("--source"), client, QStringLiteral("--out"), out,
                 QStringLiteral("--self"), build + QStringLiteral("/korvalen-launcher")},
                {}, 120s);
        return published.status == 0 ? std::string() : published.output.toStdString();
    };
    ASSERT_EQ(publishWith(kBundleFirst), "");
    serve(out + QStringLiteral("/current"));

    // The player's folder: the bundle, one of whose libraries is out of date.
    copyFolder(kBundleFirst, game_);
    const QString stale = game_ + QLatin1Char('/') + kLibraryFolder + QStringLiteral("/libmd4c.so.0");
    const QByteArray current = readAll(stale);
    ASSERT_FALSE(current.isEmpty());
    {
        QFile file(stale);
        ASSERT_TRUE(file.open(QIODevice::Append));
        file.write("stale");
    }
    ::chmod(QFile::encodeName(launcherPath()).constData(), 0755);

    start(launcher_, log_, sandboxed({launcherPath()}), playersEnvironment());
    ASSERT_TRUE(logged(QStringLiteral("lblStatus: You may start the game"), 60s));
    ASSERT_TRUE(logged(QStringLiteral("StartBtn: enabled")));
    EXPECT_EQ(readAll(stale), current) << "the library folder is updated as every file";

    // What the running launcher has loaded: the bundle's files and the base's, nothing else.
    const QSet<QString> base = baseLibraries();
    const QString bundled = game_ + QLatin1Char('/') + kLibraryFolder + QLatin1Char('/');
    const auto foreignLibraries = [&](pid_t pid) {
        QStringList foreign;
        int mapped = 0;
        for (const QByteArray& line : readAll(QStringLiteral("/proc/%1/maps").arg(pid)).split('\n')) {
            const QString path = QString::fromUtf8(line.mid(line.indexOf('/'))).trimmed();
            if (line.indexOf('/') < 0 || !path.contains(QStringLiteral(".so"))) {
                continue;
            }
            ++mapped;
            if (!path.startsWith(bundled) && !base.contains(path)) {
                foreign << path;
            }
        }
        return mapped > 40 ? foreign : QStringList{QStringLiteral("only %1 libraries mapped").arg(mapped)};
    };
    const std::optional<Layers> windows = waitForLayers();
    ASSERT_TRUE(windows);
    const QStringList foreign = foreignLibraries(windows->foreground.pid);
    EXPECT_TRUE(foreign.isEmpty()) << foreign.join(QLatin1Char(' ')).toStdString();
    launcher_.end();
    ASSERT_TRUE(waitUntil([&] { return desktop_->windows(QStringLiteral("Korvalen")).empty(); }, 10s));

    // On this machine, which has a Qt of its own, and with the variables that would lead another
    // Qt to the system's plugins: the bundle still loads none of the system's Qt.
    {
        Child host;
        const QString hostLog = root_.filePath(QStringLiteral("host.log"));
        const QString plugins = QStringLiteral("/usr/lib/x86_64-linux-gnu/qt6/plugins");
        QStringList env = playersEnvironment();
        env << QStringLiteral("QT_PLUGIN_PATH=") + plugins
            << QStringLiteral("QT_QPA_PLATFORM_PLUGIN_PATH=") + plugins + QStringLiteral("/platforms");
        start(host, hostLog, {launcherPath()}, env);
        ASSERT_TRUE(waitUntil([&] { return readAll(hostLog).contains("StartBtn: enabled"); }, 30s));
        const QStringList onTheHost = foreignLibraries(host.pid());
        EXPECT_TRUE(onTheHost.isEmpty()) << onTheHost.join(QLatin1Char(' ')).toStdString();
    }

    // Every file of the bundle, as the sandbox's loader resolves it.
    QStringList lister{QStringLiteral("/bin/sh"), QStringLiteral("-c"),
                       QStringLiteral("for f; do echo \"== $f\"; "
                                      "/lib64/ld-linux-x86-64.so.2 --list \"$f\" || echo FAILED; done"),
                       QStringLiteral("sh")};
    lister += bundleFiles(game_);
    const Ran listed = run(sandboxed(lister), {}, 60s);
    QStringList unresolved;
    for (const QByteArray& raw : listed.output.split('\n')) {
        const QString line = QString::fromUtf8(raw).trimmed();
        if (line.contains(QStringLiteral("not found")) || line == QStringLiteral("FAILED")) {
            unresolved << line;
        } else if (const qsizetype arrow = line.indexOf(QStringLiteral("=> ")); arrow >= 0) {
            QString path = line.mid(arrow + 3);
            path.truncate(path.lastIndexOf(QStringLiteral(" (0x")));
            // /lib is /usr/lib on this system.
            if (path.startsWith(QStringLiteral("/lib/"))) {
                path.prepend(QStringLiteral("/usr"));
            }
            if (!path.startsWith(bundled) && !base.contains(path)) {
                unresolved << line;
            }
        }
    }
    EXPECT_EQ(listed.status, 0);
    EXPECT_EQ(listed.output.count("== "), bundleFiles(game_).size());
    EXPECT_TRUE(unresolved.isEmpty()) << unresolved.join(QLatin1Char('\n')).toStdString();

    // A build of another spare text is published; the bundle replaces itself with it.
    ASSERT_TRUE(waitUntil([&] { return desktop_->windows(QStringLiteral("Korvalen")).empty(); }, 10s));
    ASSERT_EQ(publishWith(kBundleNext), "");
    const QString dataFile = QFileInfo(game_ + QLatin1Char('/') + kGame).path() + QStringLiteral("/data.dat");
    const QByteArray stampBefore = readAll(dataFile);
    server_->clearRequests();
    Child first;
    start(first, root_.filePath(QStringLiteral("first.log")), sandboxed({launcherPath()}),
          playersEnvironment());
    EXPECT_EQ(first.waitFor(60s), std::optional<int>(0)) << "the old build quits for the swap";

    std::optional<Layers> next;
    ASSERT_TRUE(waitUntil(
        [&] {
            next = layers();
            return next && next->foreground.pid != first.pid();
        },
        60s));
    // Its own run found everything up to date: it fetched nothing but the manifest.
    ASSERT_TRUE(waitUntil([&] { return readAll(dataFile) != stampBefore; }, 60s))
        << "the new build's run completed";
    std::vector<std::string> archives;
    for (const std::string& path : server_->paths()) {
        if (path.ends_with(".bz2")) {
            archives.push_back(path);
        }
    }
    EXPECT_EQ(archives, std::vector<std::string>{"/korvalen-launcher.bz2"});
    EXPECT_EQ(md5Of(launcherPath()), md5Of(kBundleNext + QStringLiteral("/korvalen-launcher")));
    const QStringList nextEnvironment =
        QString::fromLocal8Bit(readAll(QStringLiteral("/proc/%1/environ").arg(next->foreground.pid)))
            .split(QLatin1Char('\0'), Qt::SkipEmptyParts);
    EXPECT_TRUE(nextEnvironment.contains(kPlayersOwn));
    EXPECT_TRUE(nextEnvironment.filter(QRegularExpression(QStringLiteral("^QT_QPA_PLATFORM="))).isEmpty());

    // And it starts the game.
    const QString marker = QFileInfo(game_ + QLatin1Char('/') + kGame).path() + QStringLiteral("/started");
    const QPoint startButton = next->foreground.geometry.topLeft() + form::StartBtn.geometry.center();
    EXPECT_TRUE(waitUntil(
        [&] { return click(startButton) && waitUntil([&] { return QFileInfo::exists(marker); }, 300ms); },
        30s));
    EXPECT_TRUE(gameEnvironment().contains(kPlayersOwn));
}

}  // namespace
}  // namespace korvalen::test
