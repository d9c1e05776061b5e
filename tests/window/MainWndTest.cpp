// The launcher's two windows under the offscreen platform, created as the entry point creates them
// and running their first update against a real server on 127.0.0.1: the controls as declared,
// the foreground's shape and drag areas, dragging both windows, the language switch, and the
// buttons enabled by the run's end, a full check and the game's start.
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPainter>
#include <QTemporaryDir>
#include <QTimer>
#include <QWindow>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <vector>

#include "Archives.h"
#include "Publication.h"
#include "RunLoop.h"
#include "TestServer.h"
#include "controls/ALProgressBar.h"
#include "controls/Image.h"
#include "controls/ImgBtn.h"
#include "window/ControlTag.h"
#include "window/FormLayout.h"
#include "window/LoadSettings.h"
#include "window/MainWnd.h"

#if defined(__SANITIZE_THREAD__)
// While this test drives the windows, the GUI thread and the update thread both post events to
// Qt's event queue, which Qt guards with its own futex-based lock in the uninstrumented QtCore; the
// thread sanitizer sees only Qt's memmove on both sides. It is told to disregard what uninstrumented
// libraries do through its interceptors; every access of our own code stays checked.
extern "C" const char* __tsan_default_options() {
    return "ignore_noninstrumented_modules=1";
}
#endif

namespace korvalen {
namespace {

const QString kGame = QStringLiteral(WINDOW_TEST_GAME_EXE);

// The stand-in game: it leaves the folder it was started in as its marker, whole through a rename.
QByteArray gameScript() {
    return "#!/bin/sh\n"
           "here=$(dirname \"$0\")\n"
           "pwd -P >\"$here/started.tmp\"\n"
           "mv \"$here/started.tmp\" \"$here/started\"\n";
}

QImage packPicture(TMainForm& form, int id) {
    QImage image;
    form.pack.GetImage(id, image);
    return image;
}

class LauncherWindow : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // No session bus to show progress on: the taskbar object stays null.
        qunsetenv("DBUS_SESSION_BUS_ADDRESS");
        qunsetenv("XDG_RUNTIME_DIR");
    }

    void SetUp() override {
        ASSERT_TRUE(test::publishInto(
            serverDir_.path(),
            {{kGame, gameScript()}, {QStringLiteral("data/world.pak"), test::sampleBytes(300000, 7)}}));
        server_.serveDirectory(serverDir_.path());
        server_.start();
        exeDir_ = QFileInfo(gameDir_.path()).canonicalFilePath() + QLatin1Char('/');
    }

    void TearDown() override {
        background_.reset();
        MainForm = nullptr;
        MainFormFG = nullptr;
    }

    // As the entry point does, with the runs working in the test's folder against its server.
    void create() {
        RunEnvironment environment;
        environment.exeDir = exeDir_;
        background_ = std::make_unique<TMainForm>();
        MainForm = background_.get();
        MainForm->setRunEnvironment(environment);
        MainForm->FormCreate();
        processSettings().baseUrl = server_.baseUrl();
        MainFormFG = new TMainForm(MainForm);
        MainFormFG->setRunEnvironment(environment);
        MainFormFG->FormCreate();
    }

    void show() {
        for (TMainForm* window : {MainForm, MainFormFG}) {
            window->move(screenCentre(window->size()));
            window->show();
        }
    }

    bool runEnded() {
        return test::spinUntil([] { return MainFormFG->currentRun->finished(); });
    }

    // The launcher as the player sees it: the background, and the foreground inside its shape.
    QImage composed() const {
        QImage out(form::clientSize, QImage::Format_ARGB32_Premultiplied);
        out.fill(QColor(96, 100, 110));
        QPainter painter(&out);
        painter.drawImage(0, 0, MainForm->grab().toImage());
        painter.setClipRegion(MainFormFG->mask());
        painter.drawImage(0, 0, MainFormFG->grab().toImage());
        return out;
    }

    QTemporaryDir serverDir_;
    QTemporaryDir gameDir_;
    test::TestServer server_;
    QString exeDir_;
    std::unique_ptr<TMainForm> background_;
};

// Sends a press, three moves and a release to target, the pointer going by delta on the screen.
void drag(QWidget& target, QPoint at, QPoint delta) {
    const QPointF start = target.mapToGlobal(QPointF(at));
    const auto send = [&target](QEvent::Type type, QPointF global, Qt::MouseButton button,
                                Qt::MouseButtons buttons) {
        const QPointF local = target.mapFromGlobal(global);
        QMouseEvent event(type, local, target.window()->mapFromGlobal(global), global, button, buttons,
                          Qt::NoModifier);
        QApplication::sendEvent(&target, &event);
    };
    send(QEvent::MouseButtonPress, start, Qt::LeftButton, Qt::LeftButton);
    for (int step = 1; step <= 3; ++step) {
        send(QEvent::MouseMove, start + QPointF(delta) * step / 3.0, Qt::NoButton, Qt::LeftButton);
    }
    send(QEvent::MouseButtonRelease, start + QPointF(delta), Qt::LeftButton, Qt::NoButton);
}

TEST_F(LauncherWindow, BuildsBothLayersAsTheFormDeclaresThem) {
    create();
    // Before the run has set anything, the status line shows the text its declared Tag names.
    EXPECT_EQ(MainFormFG->lblStatus->text(), QStringLiteral("Checking files"));
    EXPECT_EQ(Tag(*MainFormFG->lblStatus), 1);
    show();

    // The background: the application's main window, its picture alone with per-pixel alpha,
    // premultiplied. Qt's own premultiplication may round the other way by one.
    EXPECT_EQ(MainForm->windowTitle(), QStringLiteral("Korvalen"));
    EXPECT_EQ(MainForm->size(), QSize(800, 599));
    for (const QObject* child : MainForm->children()) {
        EXPECT_TRUE(!child->isWidgetType() || child == MainFormFG) << "the background keeps no control";
    }
    EXPECT_TRUE(MainForm->windowFlags() & Qt::FramelessWindowHint);
    const QImage art =
        QImage(QStringLiteral(":/form/background.png")).convertToFormat(QImage::Format_ARGB32_Premultiplied);
    const QImage shown = MainForm->grab().toImage().convertToFormat(QImage::Format_ARGB32_Premultiplied);
    ASSERT_EQ(shown.size(), art.size());
    int worst = 0;
    int softPixels = 0;
    for (int y = 0; y < art.height(); ++y) {
        for (int x = 0; x < art.width(); ++x) {
            const QRgb a = art.pixel(x, y);
            const QRgb s = shown.pixel(x, y);
            ASSERT_EQ(qAlpha(s), qAlpha(a)) << x << "," << y;
            softPixels += qAlpha(a) > 0 && qAlpha(a) < 255;
            worst = std::max({worst, std::abs(qRed(s) - qRed(a)), std::abs(qGreen(s) - qGreen(a)),
                              std::abs(qBlue(s) - qBlue(a))});
        }
    }
    EXPECT_LE(worst, 1);
    EXPECT_GT(softPixels, 1000) << "the soft edges are part of the picture";

    // The foreground: owned by the background, a window of its own above it.
    EXPECT_EQ(MainFormFG->windowTitle(), QStringLiteral("Korvalen"));
    EXPECT_EQ(MainFormFG->size(), QSize(800, 600));
    EXPECT_EQ(MainFormFG->parentWidget(), MainForm);
    EXPECT_TRUE(MainFormFG->isWindow());
    EXPECT_EQ(MainFormFG->windowHandle()->transientParent(), MainForm->windowHandle());
    EXPECT_EQ(MainFormFG->pos(), MainForm->pos());
    EXPECT_EQ(MainFormFG->taskbar, nullptr);

    // Every control, in the declared order, where the form puts it.
    std::vector<QWidget*> children;
    for (QObject* child : MainFormFG->children()) {
        if (child->isWidgetType()) {
            children.push_back(static_cast<QWidget*>(child));
        }
    }
    ASSERT_EQ(children.size(), form::controls.size());
    for (std::size_t i = 0; i < children.size(); ++i) {
        const form::Control& c = *form::controls[i];
        QWidget& w = *children[i];
        SCOPED_TRACE(QString(c.name).toStdString());
        EXPECT_EQ(w.objectName(), QString(c.name));
        EXPECT_EQ(w.isHidden(), !c.visible);
        EXPECT_EQ(w.pos(), c.geometry.topLeft());
        // A hidden button that the form disables before giving it pictures has none to size it.
        if (c.visible) {
            EXPECT_EQ(w.size(), c.geometry.size());
        }
        EXPECT_EQ(Tag(w), c.tag);
        switch (c.kind) {
            case form::Kind::Image:
                EXPECT_NE(qobject_cast<TImage*>(&w), nullptr);
                break;
            case form::Kind::ProgressBar: {
                auto* bar = qobject_cast<TALProgressBar*>(&w);
                ASSERT_NE(bar, nullptr);
                EXPECT_EQ(bar->Max(), c.bar.max);
                EXPECT_EQ(bar->PeakOffsetX(), c.bar.peakOffsetX);
                EXPECT_EQ(bar->PeakOffsetY(), c.bar.peakOffsetY);
                EXPECT_EQ(bar->Peak().size(), c.bar.peak);
                break;
            }
            case form::Kind::ImageButton: {
                auto* button = qobject_cast<TImgBtn*>(&w);
                ASSERT_NE(button, nullptr);
                const bool startOrFullCheck = &c == &form::StartBtn || &c == &form::FullCheckBtn;
                EXPECT_EQ(button->Enabled(), c.enabled && !startOrFullCheck);
                break;
            }
            case form::Kind::Label: {
                auto* label = qobject_cast<QLabel*>(&w);
                ASSERT_NE(label, nullptr);
                EXPECT_EQ(label->font().family(), QString(c.label.font.family));
                EXPECT_EQ(label->font().pixelSize(), -c.label.font.height);
                EXPECT_EQ(label->palette().color(QPalette::WindowText), c.label.font.colour);
                EXPECT_EQ(label->alignment() & Qt::AlignHorizontal_Mask, c.label.alignment);
                EXPECT_EQ(label->textFormat(), Qt::PlainText);
                break;
            }
        }
    }
    // The language's pictures: disabled while the run goes on.
    EXPECT_EQ(MainFormFG->StartBtn->Picture(), packPicture(*MainFormFG, 57));
    EXPECT_EQ(MainFormFG->FullCheckBtn->Picture(), packPicture(*MainFormFG, 53));
    EXPECT_EQ(MainFormFG->CancelBtn->Picture(), packPicture(*MainFormFG, 50));
}

TEST_F(LauncherWindow, ShapeAndDragAreasAreTheControlsComputedOnce) {
    create();
    const QRegion region = MainFormFG->mask();
    const QImage hitMask = MainFormFG->hitMask;
    const auto inRegion = [&](const QRect& r) { return region.intersected(r) == QRegion(r); };
    const auto drags = [&](QPoint p) { return hitMask.pixelColor(p) != QColor(Qt::black); };

    // Opaque pictures and the other controls keep their whole rectangle.
    for (const form::Control* c :
         {&form::CloseBtn, &form::MinBtn, &form::file_progress, &form::total_progress, &form::lblStatus,
          &form::downloadStatus, &form::speedStatus}) {
        EXPECT_TRUE(inRegion(c->geometry)) << QString(c->name).toStdString();
    }
    // The start button's fully transparent pixels are not part of the window; its others are.
    const QImage start = MainFormFG->StartBtn->Picture();
    QPoint clear(-1, -1), solid(-1, -1);
    for (int y = 0; y < start.height(); ++y) {
        for (int x = 0; x < start.width(); ++x) {
            (qAlpha(start.pixel(x, y)) == 0 ? clear : solid) = QPoint(x, y);
        }
    }
    ASSERT_NE(clear, QPoint(-1, -1)) << "the start button's picture is shaped";
    const QPoint origin = form::StartBtn.geometry.topLeft();
    EXPECT_FALSE(region.contains(origin + clear));
    EXPECT_TRUE(region.contains(origin + solid));
    // Neither the hidden controls, nor the background picture, nor what lies outside every control.
    EXPECT_FALSE(region.intersects(form::ForumBtn.geometry));
    EXPECT_FALSE(region.intersects(form::engBtn.geometry));
    EXPECT_FALSE(region.contains(QPoint(400, 300)));
    EXPECT_FALSE(region.contains(QPoint(5, 595)));
    // The background window takes no part of the screen where its picture is fully transparent.
    EXPECT_FALSE(MainForm->mask().contains(QPoint(0, 0)));
    EXPECT_TRUE(MainForm->mask().contains(QPoint(400, 300)));

    // Drag areas: the labels and the bars, not the buttons and not the rest.
    ASSERT_EQ(hitMask.size(), QSize(800, 600));
    for (const form::Control* c : {&form::file_progress, &form::total_progress, &form::lblStatus,
                                   &form::downloadStatus, &form::speedStatus}) {
        EXPECT_TRUE(drags(c->geometry.center())) << QString(c->name).toStdString();
        EXPECT_TRUE(drags(c->geometry.topLeft()) && drags(c->geometry.bottomRight()));
    }
    for (const form::Control* c : {&form::StartBtn, &form::FullCheckBtn, &form::CloseBtn, &form::CancelBtn}) {
        EXPECT_FALSE(drags(c->geometry.center())) << QString(c->name).toStdString();
    }
    EXPECT_FALSE(drags(QPoint(400, 300)));
    EXPECT_FALSE(drags(form::lblStatus.geometry.bottomRight() + QPoint(1, 1)));

    // A language switch brings other pictures, but the shape and the drag areas stay.
    MainFormFG->secondlangBtnClick();
    ASSERT_EQ(MainFormFG->languageBase, 100);
    EXPECT_NE(MainFormFG->StartBtn->Picture(), start);
    EXPECT_EQ(MainFormFG->mask(), region);
    EXPECT_EQ(MainFormFG->hitMask, hitMask);
}

TEST_F(LauncherWindow, DraggingALabelABarOrTheBackgroundMovesBothWindowsAButtonDoesNot) {
    create();
    show();
    struct Case {
        const char* what;
        QWidget* target;
        QPoint at;
        bool moves;
    };
    const std::vector<Case> cases = {
        {"status label", MainFormFG->lblStatus, {20, 7}, true},
        {"file bar", MainFormFG->file_progress, {140, 13}, true},
        {"background", MainForm, {400, 300}, true},
        {"enabled window button", MainFormFG->MinBtn, {6, 5}, false},
        {"disabled start button", MainFormFG->StartBtn, {73, 55}, false},
    };
    const QPoint delta(37, -21);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const QPoint before = c.target->window()->pos();
        drag(*c.target, c.at, delta);
        const QPoint expected = c.moves ? before + delta : before;
        EXPECT_EQ(MainForm->pos(), expected);
        EXPECT_EQ(MainFormFG->pos(), expected);
    }
    EXPECT_FALSE(MainForm->isMinimized()) << "a press that leaves the button before its release is no click";
}

TEST_F(LauncherWindow, LanguageSwitchRedrawsTheStatusFromItsTagAndBringsTheLanguagesPictures) {
    create();
    TMainForm& fg = *MainFormFG;
    const auto faces = [&fg] {
        return QStringList{fg.lblStatus->font().family(), fg.downloadStatus->font().family(),
                           fg.speedStatus->font().family()};
    };
    const QStringList english = fg.texts.all();
    ASSERT_EQ(english.value(2), QStringLiteral("Checking %s"));

    // The language already current: nothing at all changes, not even the pictures.
    fg.lblStatus->setText(QStringLiteral("Checking data.ini"));
    SetTag(*fg.lblStatus, -2);
    const qint64 startPicture = fg.StartBtn->Picture().cacheKey();
    const qint64 cancelOver = fg.CancelBtn->OverPict().cacheKey();
    fg.engBtnClick();
    EXPECT_EQ(fg.texts.all(), english);
    EXPECT_EQ(fg.StartBtn->Picture().cacheKey(), startPicture);
    EXPECT_EQ(fg.CancelBtn->OverPict().cacheKey(), cancelOver);
    EXPECT_EQ(fg.lblStatus->text(), QStringLiteral("Checking data.ini"));

    // A formatted status keeps what was inserted; the labels take the language's face.
    fg.secondlangBtnClick();
    EXPECT_EQ(fg.lblStatus->text(), QStringLiteral("جاري التحقق data.ini"));
    EXPECT_EQ(Tag(*fg.lblStatus), -2);
    EXPECT_EQ(faces(), QStringList(3, QStringLiteral("Neckar")));
    EXPECT_EQ(fg.texts.text(1), QStringLiteral("فحص الملفات"));
    EXPECT_EQ(fg.texts.all().size(), 19);
    fg.engBtnClick();
    EXPECT_EQ(fg.lblStatus->text(), QStringLiteral("Checking data.ini"));
    EXPECT_EQ(faces(), QStringList(3, QStringLiteral("Trajan Pro")));

    // An empty status (Tag 0): the texts and the pictures change, the caption and faces do not.
    fg.lblStatus->setText(QString());
    SetTag(*fg.lblStatus, 0);
    fg.secondlangBtnClick();
    EXPECT_EQ(fg.lblStatus->text(), QString());
    EXPECT_EQ(faces(), QStringList(3, QStringLiteral("Trajan Pro")));
    EXPECT_EQ(fg.texts.text(6), QStringLiteral("يمكنك أن تبدأ اللعبة"));
    EXPECT_EQ(fg.CancelBtn->Picture(), packPicture(fg, 150));
    EXPECT_EQ(fg.CancelBtn->OverPict(), packPicture(fg, 151));

    // The start button shows its new picture at once, the one for its state.
    fg.StartBtn->SetEnabled(true);
    fg.engBtnClick();
    EXPECT_EQ(fg.StartBtn->Picture(), packPicture(fg, 58));
    EXPECT_EQ(fg.FullCheckBtn->Picture(), packPicture(fg, 53));
    fg.secondlangBtnClick();
    EXPECT_EQ(fg.StartBtn->Picture(), packPicture(fg, 158));
    fg.StartBtn->SetEnabled(false);
    fg.engBtnClick();
    EXPECT_EQ(fg.StartBtn->Picture(), packPicture(fg, 57));
}

TEST_F(LauncherWindow, RunEnablesStartAndFullCheckAtItsEndThenStartRunsTheGame) {
    create();
    show();
    TMainForm& fg = *MainFormFG;
    ASSERT_TRUE(runEnded());
    EXPECT_EQ(fg.lblStatus->text(), QStringLiteral("You may start the game"));
    EXPECT_EQ(Tag(*fg.lblStatus), 6);
    EXPECT_TRUE(fg.StartBtn->Enabled());
    EXPECT_TRUE(fg.FullCheckBtn->Enabled());
    EXPECT_EQ(fg.StartBtn->Picture(), packPicture(fg, 58));
    for (TALProgressBar* bar : {fg.file_progress, fg.total_progress}) {
        EXPECT_EQ(bar->Position(), bar->Max());
    }
    EXPECT_TRUE(QFileInfo::exists(exeDir_ + QStringLiteral("data/world.pak")));
    EXPECT_TRUE(QFileInfo::exists(exeDir_ + QFileInfo(kGame).path() + QStringLiteral("/data.dat")));

    // What the player sees at the end of a run, in both languages, kept for a look.
    QDir().mkpath(QStringLiteral(KORVALEN_BUILD_DIR "/e2e"));
    EXPECT_TRUE(composed().save(QStringLiteral(KORVALEN_BUILD_DIR "/e2e/offscreen-en.png")));
    fg.secondlangBtnClick();
    EXPECT_EQ(fg.lblStatus->text(), QStringLiteral("يمكنك أن تبدأ اللعبة"));
    EXPECT_TRUE(composed().save(QStringLiteral(KORVALEN_BUILD_DIR "/e2e/launcher-ar.png")));
    fg.engBtnClick();

    // A full check: both buttons off at once, on again when it has verified everything.
    fg.FullCheckBtnClick();
    EXPECT_FALSE(fg.StartBtn->Enabled());
    EXPECT_FALSE(fg.FullCheckBtn->Enabled());
    ASSERT_TRUE(runEnded());
    EXPECT_EQ(fg.lblStatus->text(), QStringLiteral("All files are up to date"));
    EXPECT_TRUE(fg.StartBtn->Enabled());
    EXPECT_TRUE(fg.FullCheckBtn->Enabled());

    // The game came without its execute bit; it is started as a program, in our own folder, and
    // the launcher's main window closes.
    const QString game = exeDir_ + kGame;
    struct stat info {};
    ASSERT_EQ(::stat(QFile::encodeName(game).constData(), &info), 0);
    EXPECT_EQ(info.st_mode & S_IXUSR, 0u);
    fg.StartBtnClick();
    const QString marker = QFileInfo(game).path() + QStringLiteral("/started");
    ASSERT_TRUE(test::spinUntil([&] { return QFileInfo::exists(marker); }, std::chrono::seconds(10)));
    EXPECT_EQ(QString::fromLocal8Bit(test::readFile(marker)).trimmed(), QDir::current().canonicalPath());
    ASSERT_EQ(::stat(QFile::encodeName(game).constData(), &info), 0);
    EXPECT_NE(info.st_mode & S_IXUSR, 0u);
    EXPECT_FALSE(MainForm->isVisible());
}

// Whether the status line shows what its Tag names in the current language, or nothing (the run
// blanks the line and keeps the Tag between its steps).
bool statusMatchesItsTag(const TMainForm& fg) {
    const int t = Tag(*fg.lblStatus);
    const QString caption = fg.lblStatus->text();
    if (caption.isEmpty()) {
        return true;
    }
    if (t > 0) {
        return caption == fg.texts.text(t);
    }
    if (t < 0) {
        const QString format = fg.texts.text(-t);
        return caption.startsWith(format.left(format.indexOf(QLatin1String("%s"))));
    }
    return false;
}

// Switches the language each time a worker's hand-over reaches the GUI thread, before it runs:
// the moment between a worker's work and its hand-over, at which the player's click may come.
class SwitchBeforeEveryHandOver : public QObject {
public:
    int switches = 0;
    QStringList mismatches;

    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == qApp && event->type() == QEvent::MetaCall && MainFormFG != nullptr &&
            MainFormFG->secondlangBtn != nullptr) {
            if (!statusMatchesItsTag(*MainFormFG)) {
                mismatches << MainFormFG->lblStatus->text() + QStringLiteral(" / tag ") +
                                  QString::number(Tag(*MainFormFG->lblStatus));
            }
            ++switches;
            if (MainFormFG->languageBase == 0) {
                MainFormFG->secondlangBtnClick();
            } else {
                MainFormFG->engBtnClick();
            }
        }
        return false;
    }
};

TEST_F(LauncherWindow, ALanguageSwitchRightBeforeAHandOverNeverPairsTheTagWithAnotherLanguagesText) {
    SwitchBeforeEveryHandOver switcher;
    qApp->installEventFilter(&switcher);
    create();
    show();
    const bool ended = runEnded();
    qApp->removeEventFilter(&switcher);
    ASSERT_TRUE(ended);
    EXPECT_GT(switcher.switches, 10) << "the run made its hand-overs";
    EXPECT_TRUE(switcher.mismatches.isEmpty()) << switcher.mismatches.join(QLatin1Char('\n')).toStdString();
    EXPECT_TRUE(statusMatchesItsTag(*MainFormFG));
    EXPECT_EQ(Tag(*MainFormFG->lblStatus), 6);
}

TEST_F(LauncherWindow, AClickHandlerThatThrowsEndsInTheExceptionBoxAndTheLauncherGoesOn) {
    create();
    show();
    ASSERT_TRUE(runEnded());
    TMainForm& fg = *MainFormFG;
    // A pack without the language's pictures: the switch fails half-way, as it does at start-up.
    EXPECT_THROW(fg.pack.Load(QStringLiteral("no such pack")), PackLoadError);

    QString text, title;
    QWidget* owner = nullptr;
    QTimer answer;
    QObject::connect(&answer, &QTimer::timeout, &answer, [&] {
        if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
            text = box->text();
            title = box->windowTitle();
            owner = box->parentWidget();
            box->accept();
        }
    });
    answer.start(10);
    // As the button's click does, through the connection the window made.
    emit fg.secondlangBtn->clicked();
    answer.stop();
    EXPECT_EQ(text, QStringLiteral("No such image!"));
    EXPECT_EQ(title, QStringLiteral("Korvalen"));
    EXPECT_EQ(owner, &fg) << "the box belongs to the window, which keeps it in front";

    // The launcher goes on: a full check runs to its end.
    fg.FullCheckBtnClick();
    ASSERT_TRUE(runEnded());
    EXPECT_EQ(Tag(*fg.lblStatus), 7);
    EXPECT_TRUE(fg.FullCheckBtn->Enabled());
}

}  // namespace
}  // namespace korvalen
