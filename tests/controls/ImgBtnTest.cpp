// The image button driven by real mouse events through its window (so Qt routes them as it does
// for the player: the release goes to the widget that got the press), offscreen.
#include <QTest>
#include <QWindow>

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "controls/ImgBtn.h"

namespace korvalen {
namespace {

// The 40 x 20 size matters as well as the colour: with AutoSize on, a later test expects the
// button to take exactly this size.
QImage solid(QRgb colour) {
    QImage image(40, 20, QImage::Format_ARGB32);
    image.fill(colour);
    return image;
}

// Each picture has a colour of its own, so one pixel tells which is displayed. The initial colour
// is expected by none of the cases, so a step that fails to change the picture shows up.
const QRgb initial = qRgb(250, 250, 0), up = qRgb(200, 0, 0), over = qRgb(0, 200, 0), down = qRgb(0, 0, 200),
           dis = qRgb(90, 90, 90);

// Counts the mouse releases that reach it, to show that none of the button's does.
class Probe : public QWidget {
public:
    using QWidget::QWidget;
    int releases = 0;

protected:
    // The event is not passed on to QWidget, whose default handling would ignore it and let it
    // travel to the parent.
    void mouseReleaseEvent(QMouseEvent*) override { ++releases; }
};

// GoogleTest builds a new fixture for each TEST_F, so every test gets its own host window. Within
// one test, makeButton() replaces the button and the probe, which lets the table run many cases in
// a single window.
class ImgBtnTest : public ::testing::Test {
protected:
    void SetUp() override {
        host.resize(240, 80);
        host.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&host));
        // Events are sent to the QWindow rather than to the button, so Qt chooses the receiving
        // widget. The handle exists only once the host has its native window, hence after show().
        window = host.windowHandle();
        makeButton();
    }

    // Puts a fresh button and probe into the host and clears the click count. Deleting a child
    // widget also takes it off its parent, so the host does not delete it a second time; on the
    // first call both pointers are null and the deletes do nothing.
    void makeButton() {
        delete button;
        delete probe;
        clicks = 0;
        disableOnClick = false;
        button = new TImgBtn(&host);
        button->move(10, 10);
        button->SetAutoSize(true);
        button->SetPicture(solid(initial));
        button->SetUpPict(solid(up));
        button->SetOverPict(solid(over));
        button->SetDownPict(solid(down));
        button->SetDisPict(solid(dis));
        probe = new Probe(&host);
        probe->setGeometry(150, 10, 60, 40);
        // Children added to a parent that is already visible stay hidden until they are shown
        // themselves.
        button->show();
        probe->show();
        // With the button as context object, the connection ends when makeButton() deletes the
        // button. The handler notes the picture and the pressed state before it may disable the
        // button, since disabling changes the picture.
        QObject::connect(button, &TImgBtn::clicked, button, [this] {
            ++clicks;
            shownAtClick = shown();
            pressedAtClick = button->Pressed();
            if (disableOnClick) {
                button->SetEnabled(false);
            }
        });
        // Parks the pointer off the button, so that the next move to inside is a real entry.
        QTest::mouseMove(window, outside);
    }

    // 0 stands for an empty picture. It cannot be mistaken for one of the test colours, because
    // qRgb() always sets alpha to 255.
    QRgb shown() const { return button->Picture().isNull() ? 0 : button->Picture().pixel(0, 0); }

    QWidget host;
    TImgBtn* button = nullptr;
    Probe* probe = nullptr;
    QWindow* window = nullptr;
    int clicks = 0;
    // Written only by the click handler and not cleared by makeButton(), so it means something
    // only when the current case has clicked.
    QRgb shownAtClick = 0;
    bool pressedAtClick = false;
    bool disableOnClick = false;
    // The button covers x 10 to 49 and y 10 to 29 of the host, the probe x 150 to 209 and y 10 to
    // 49.
    const QPoint inside{30, 20};
    const QPoint outside{180, 30};  // over the probe
};

enum Step {
    MoveIn,
    MoveOut,
    PressL,
    ReleaseIn,
    ReleaseOut,
    PressR,
    ReleaseR,
    PressM,
    ReleaseM,
    Disable,
    Enable
};

// One row of the table: the steps to play, then the picture, click count and pressed state
// expected after the last of them. The handler flag comes last with a default, so rows that do not
// need it leave it out.
struct Case {
    const char* name;
    std::vector<Step> steps;
    QRgb shown;
    int clicks;
    bool pressed;
    bool disableOnClick = false;
};

TEST_F(ImgBtnTest, TransitionsFollowTheTableOfEffects) {
    const Case cases[] = {
        {"hover shows OverPict", {MoveIn}, over, 0, false},
        {"leaving shows UpPict", {MoveIn, MoveOut}, up, 0, false},
        {"a left press shows DownPict", {MoveIn, PressL}, down, 0, true},
        {"a click ends on UpPict although the pointer is over it", {MoveIn, PressL, ReleaseIn}, up, 1, false},
        {"press inside, release outside: no click", {MoveIn, PressL, MoveOut, ReleaseOut}, up, 0, false},
        {"dragged out and back in it stays down", {MoveIn, PressL, MoveOut, MoveIn}, down, 0, true},
        {"dragged out and back in it still clicks",
         {MoveIn, PressL, MoveOut, MoveIn, ReleaseIn},
         up,
         1,
         false},
        {"a handler that disables its button leaves DisPict",
         {MoveIn, PressL, ReleaseIn},
         dis,
         1,
         false,
         true},
        {"right press and release change no picture", {MoveIn, PressR, ReleaseR}, over, 0, false},
        {"a right release ends the left press", {MoveIn, PressL, PressR, ReleaseR}, down, 0, false},
        {"a middle release ends the left press", {MoveIn, PressL, PressM, ReleaseM}, down, 0, false},
        {"disabled: no hover, press or click", {Disable, MoveIn, PressL, ReleaseIn}, dis, 0, false},
        {"disabled while held: the release still ends the press",
         {MoveIn, PressL, Disable, ReleaseIn},
         dis,
         0,
         false},
        {"enabling shows UpPict", {Disable, Enable}, up, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        makeButton();
        // Has to follow makeButton(), which resets the flag.
        disableOnClick = c.disableOnClick;
        for (Step s : c.steps) {
            switch (s) {
                case MoveIn:
                    QTest::mouseMove(window, inside);
                    break;
                case MoveOut:
                    QTest::mouseMove(window, outside);
                    break;
                case PressL:
                    QTest::mousePress(window, Qt::LeftButton, {}, inside);
                    break;
                case ReleaseIn:
                    QTest::mouseRelease(window, Qt::LeftButton, {}, inside);
                    break;
                case ReleaseOut:
                    QTest::mouseRelease(window, Qt::LeftButton, {}, outside);
                    break;
                case PressR:
                    QTest::mousePress(window, Qt::RightButton, {}, inside);
                    break;
                case ReleaseR:
                    QTest::mouseRelease(window, Qt::RightButton, {}, inside);
                    break;
                case PressM:
                    QTest::mousePress(window, Qt::MiddleButton, {}, inside);
                    break;
                case ReleaseM:
                    QTest::mouseRelease(window, Qt::MiddleButton, {}, inside);
                    break;
                case Disable:
                    button->SetEnabled(false);
                    break;
                case Enable:
                    button->SetEnabled(true);
                    break;
            }
        }
        EXPECT_EQ(shown(), c.shown);
        EXPECT_EQ(clicks, c.clicks);
        EXPECT_EQ(button->Pressed(), c.pressed);
        // Checked before the clean-up below, whose releases are sent to the point over the probe.
        // Even after "release outside" the count must be 0, as that release belongs to the button
        // that took the press.
        EXPECT_EQ(probe->releases, 0);
        if (c.clicks > 0) {
            // The click comes before the release's own handling.
            EXPECT_EQ(shownAtClick, down);
            EXPECT_TRUE(pressedAtClick);
        }
        // Start the next case from a clean pointer state.
        for (Qt::MouseButton b : {Qt::LeftButton, Qt::RightButton, Qt::MiddleButton}) {
            // Some cases end with a button held, for example the one that stops after PressL. Qt
            // keeps that state for the whole application, so replacing the widget would not clear
            // it.
            if (QGuiApplication::mouseButtons() & b) {
                QTest::mouseRelease(window, b, {}, outside);
            }
        }
    }
}

// A new UpPict leaves the displayed picture alone even while the button is showing its up state.
// Only entering and leaving again takes the new one.
TEST_F(ImgBtnTest, StatePicturesShowOnlyAtTheNextChange) {
    QTest::mouseMove(window, inside);
    QTest::mouseMove(window, outside);
    ASSERT_EQ(shown(), up);
    button->SetUpPict(solid(qRgb(1, 2, 3)));
    EXPECT_EQ(shown(), up);
    QTest::mouseMove(window, inside);
    QTest::mouseMove(window, outside);
    EXPECT_EQ(shown(), qRgb(1, 2, 3));
}

TEST_F(ImgBtnTest, EnabledGoesThroughSetEnabledEveryWay) {
    // No DisPict: the displayed picture becomes empty, and AutoSize follows it.
    button->SetDisPict(QImage());
    button->SetEnabled(false);
    EXPECT_TRUE(button->Picture().isNull());
    EXPECT_EQ(button->size(), QSize(0, 0));
    EXPECT_FALSE(button->Enabled());
    button->SetEnabled(true);
    EXPECT_EQ(shown(), up);
    EXPECT_EQ(button->size(), QSize(40, 20));
    // Through QWidget itself.
    static_cast<QWidget*>(button)->setEnabled(false);
    // QWidget::setEnabled() is not virtual, so the call through the base pointer does not go to
    // SetEnabled() directly; the button has to show the same results all the same.
    EXPECT_FALSE(button->Enabled());
    EXPECT_TRUE(button->Picture().isNull());
    static_cast<QWidget*>(button)->setEnabled(true);
    EXPECT_EQ(shown(), up);
    // Setting the state it already has runs in full: the picture is taken again.
    button->SetUpPict(solid(qRgb(4, 5, 6)));
    button->SetEnabled(true);
    EXPECT_EQ(shown(), qRgb(4, 5, 6));
    // A disabled parent is not the button's own state.
    host.setEnabled(false);
    // The two differ here: isEnabled() takes the parent into account, while Enabled() still
    // reports what was set on the button.
    EXPECT_TRUE(button->Enabled());
    EXPECT_FALSE(button->isEnabled());
    host.setEnabled(true);
    EXPECT_EQ(shown(), qRgb(4, 5, 6));
}

}  // namespace
}  // namespace korvalen
