// The image progress bar, checked pixel by pixel on its composed buffer.
#include <QPainter>
#include <QTest>

#include <gtest/gtest.h>

#include <limits>

#include "controls/ALProgressBar.h"

namespace korvalen {
namespace {

constexpr QRgb back = 0xff0a0a0a;
constexpr QRgb magenta = 0xffff00ff;

// Every pixel of the bar picture tells where it came from, so a scaled or shifted copy shows.
QImage barPicture(QSize size) {
    QImage image(size, QImage::Format_ARGB32);
    for (int y = 0; y < size.height(); ++y) {
        for (int x = 0; x < size.width(); ++x) {
            image.setPixel(x, y, qRgb(x % 256, (y * 9) % 256, 77 + x / 256));
        }
    }
    return image;
}

QImage solid(QSize size, QRgb colour) {
    QImage image(size, QImage::Format_ARGB32);
    image.fill(colour);
    return image;
}

// Rectangles as the bar computes them: left, top, right, bottom, right and bottom exclusive.
QRect ltrb(int l, int t, int r, int b) {
    return QRect(QPoint(l, t), QPoint(r - 1, b - 1));
}

struct Bar {
    TALProgressBar bar;
    QImage picture = barPicture({279, 26});
    Bar(QSize peak = {10, 6}) {
        bar.SetBackground(solid({279, 26}, back));
        bar.SetBar(picture);
        bar.SetPeak(solid(peak, magenta));
    }
};

// Peak first, then the fill, then the background: what each pixel of the buffer must be.
void expectComposition(const Bar& b, QRect fill, QRect peak) {
    const QImage& buf = b.bar.Buffer();
    ASSERT_EQ(buf.size(), QSize(279, 26));
    int wrong = 0;
    for (int y = 0; y < buf.height() && wrong < 5; ++y) {
        for (int x = 0; x < buf.width() && wrong < 5; ++x) {
            const QRgb want = peak.contains(x, y)   ? magenta
                              : fill.contains(x, y) ? b.picture.pixel(x, y)
                                                    : back;
            if (buf.pixel(x, y) != want) {
                ADD_FAILURE() << "pixel " << x << "," << y << ": " << std::hex << buf.pixel(x, y) << " not "
                              << want;
                ++wrong;
            }
        }
    }
}

TEST(ALProgressBar, WorkedExampleOfTheFormsFileBar) {
    Bar b({49, 24});
    b.bar.SetPeakX(-11);
    b.bar.SetPeakY(-1);
    b.bar.SetMax(100);
    b.bar.SetPosition(50);
    // fillLength 13950 / 100 = 139; the peak is one pixel narrower than its odd picture.
    expectComposition(b, ltrb(0, 0, 139, 26), ltrb(104, 0, 152, 24));
}

TEST(ALProgressBar, EachDirectionRevealsTheBarFromItsEdge) {
    const struct {
        TProgressDirection direction;
        QRect fill, peak;
    } cases[] = {
        {pdLeftToRight, ltrb(0, 0, 139, 26), ltrb(134, 10, 144, 16)},
        {pdRightToLeft, ltrb(140, 0, 279, 26), ltrb(135, 10, 145, 16)},
        {pdTopToBottom, ltrb(0, 0, 279, 13), ltrb(134, 10, 144, 16)},
        {pdBottomToTop, ltrb(0, 13, 279, 26), ltrb(134, 10, 144, 16)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.direction);
        Bar b;
        b.bar.SetProgressDirection(c.direction);
        b.bar.SetPosition(50);
        expectComposition(b, c.fill, c.peak);
    }
}

TEST(ALProgressBar, PositionAndRangeDecideFillAndPeak) {
    constexpr qint64 lowest = std::numeric_limits<qint64>::min();
    constexpr qint64 highest = std::numeric_limits<qint64>::max();
    const QRect none;
    const struct {
        const char* name;
        qint64 min, max, position;
        QRect fill, peak;
    } cases[] = {
        {"at Min", 0, 100, 0, none, none},
        {"below Min", 0, 100, -5, none, none},
        {"at Max: full, no peak", 0, 100, 100, ltrb(0, 0, 279, 26), none},
        {"far beyond Max: full, no peak", 0, 100, 1'000'000'000'000'000, ltrb(0, 0, 279, 26), none},
        {"Max equal to Min", 0, 0, 5, none, none},
        {"Max below Min", 10, 5, 7, none, none},
        {"share rounds to 0 pixels: the peak only", 0, 1000, 1, none, ltrb(-5, 10, 5, 16)},
        {"byte counts beyond 32 bits", 0, 1'000'000'000'000, 500'000'000'000, ltrb(0, 0, 139, 26),
         ltrb(134, 10, 144, 16)},
        {"the whole 64-bit range", lowest, highest, 0, ltrb(0, 0, 139, 26), ltrb(134, 10, 144, 16)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bar b;
        b.bar.SetMin(c.min);
        b.bar.SetMax(c.max);
        b.bar.SetPosition(c.position);
        expectComposition(b, c.fill, c.peak);
    }
}

TEST(ALProgressBar, BarAndBackgroundLoseAlphaPeakAndDecorationKeepIt) {
    TALProgressBar bar;
    QImage clearBack(279, 26, QImage::Format_ARGB32);
    clearBack.fill(qRgba(40, 50, 60, 0));
    QImage clearBar(279, 26, QImage::Format_ARGB32);
    clearBar.fill(qRgba(10, 20, 30, 0));
    bar.SetBackground(clearBack);
    bar.SetBar(clearBar);
    EXPECT_FALSE(bar.Background().hasAlphaChannel());
    // The decoration covers one pixel and lies over the peak; elsewhere it is clear.
    QImage decoration(20, 20, QImage::Format_ARGB32);
    decoration.fill(Qt::transparent);
    decoration.setPixel(5, 4, qRgb(0, 255, 0));
    bar.SetDecoration(decoration);
    bar.SetDecorX(130);
    bar.SetDecorY(8);
    QImage peak(10, 6, QImage::Format_ARGB32);
    peak.fill(Qt::transparent);
    peak.setPixel(1, 1, magenta);
    bar.SetPeak(peak);
    bar.SetPosition(50);
    const QImage& buf = bar.Buffer();
    // Colours as stored, although the pictures were entirely transparent.
    EXPECT_EQ(buf.pixel(10, 20), qRgb(10, 20, 30));
    EXPECT_EQ(buf.pixel(200, 20), qRgb(40, 50, 60));
    EXPECT_EQ(buf.pixel(135, 11), magenta);           // peak rect starts at (134, 10)
    EXPECT_EQ(buf.pixel(136, 11), qRgb(10, 20, 30));  // its clear pixels show the fill
    EXPECT_EQ(buf.pixel(135, 12), qRgb(0, 255, 0));   // decoration at (130 + 5, 8 + 4)
    EXPECT_EQ(buf.pixel(134, 12), qRgb(10, 20, 30));
}

TEST(ALProgressBar, DefaultsSizeAndTheReusedBuffer) {
    TALProgressBar bar;
    EXPECT_EQ(bar.size(), QSize(200, 20));
    EXPECT_EQ(bar.Min(), 0);
    EXPECT_EQ(bar.Max(), 100);
    EXPECT_EQ(bar.Position(), 0);
    EXPECT_EQ(bar.Direction(), pdLeftToRight);
    EXPECT_EQ(bar.PeakOffsetX() | bar.PeakOffsetY() | bar.DecorationOffsetX() | bar.DecorationOffsetY(), 0);
    EXPECT_TRUE(bar.Bar().isNull() && bar.Background().isNull() && bar.Peak().isNull() &&
                bar.Decoration().isNull());

    bar.SetBackground(solid({279, 30}, back));
    EXPECT_EQ(bar.size(), QSize(279, 30));
    EXPECT_EQ(bar.Buffer().size(), QSize(279, 30));
    const uchar* surface = bar.Buffer().constBits();
    bar.SetPosition(30);
    bar.SetMax(200);
    EXPECT_EQ(bar.Buffer().constBits(), surface);
    EXPECT_EQ(bar.Position(), 30);
    EXPECT_EQ(bar.Max(), 200);
}

// Counts the paints that reach the screen.
class CountingBar : public TALProgressBar {
public:
    int paints = 0;

protected:
    void paintEvent(QPaintEvent* e) override {
        ++paints;
        TALProgressBar::paintEvent(e);
    }
};

TEST(ALProgressBar, EverySetterPaintsAtOnce) {
    QWidget host;
    host.resize(300, 60);
    auto* bar = new CountingBar;
    bar->setParent(&host);
    host.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&host));
    QCoreApplication::processEvents();
    const int before = bar->paints;
    bar->SetPosition(10);
    bar->SetPosition(20);
    bar->SetMax(50);
    // No event loop ran in between: each assignment was shown as it was made.
    EXPECT_EQ(bar->paints, before + 3);
}

}  // namespace
}  // namespace korvalen
