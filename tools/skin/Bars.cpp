// The progress bars' pictures: the filled troughs, the glass laid over them and the comet that
// rides on the leading edge of the fill.
#include <QLinearGradient>
#include <QPainter>
#include <QRadialGradient>

#include <algorithm>
#include <cmath>

#include "Effects.h"
#include "Parts.h"

namespace skin {

namespace {

// Colour stops from darkest to brightest. fillTrough() maps its energy e onto them: deep to mid
// over 0 to 0.5, mid to hot up to 1.0, hot to core up to 1.2.
struct Palette {
    QColor deep, mid, hot, core;
};

// Any fill other than Arcane gets the warm colours. The initialisers follow the field order deep,
// mid, hot, core.
Palette paletteOf(Fill fill) {
    if (fill == Fill::Arcane) {
        return {QColor(6, 40, 74), QColor(20, 120, 190), QColor(90, 215, 255), QColor(225, 250, 255)};
    }
    return {QColor(70, 18, 6), QColor(196, 92, 20), QColor(255, 186, 70), QColor(255, 244, 214)};
}

// Paints the fill into a layer of the image's own size, so both share coordinates, then draws it
// through the rounded clip. The trough has to lie within the image, since rows are written through
// a raw pointer.
void fillTrough(QImage& img, const QRectF& t, Fill fill, std::uint32_t seed) {
    const Palette pal = paletteOf(fill);
    QPainterPath trough;
    trough.addRoundedRect(t, t.height() / 2, t.height() / 2);
    QImage layer = canvas(img.width(), img.height());
    // Rounded outwards to cover partly filled edge pixels. QRect's bottom() and right() are the
    // last pixels inside, hence the <= in both loops.
    const QRect box = t.toAlignedRect();
    for (int y = box.top(); y <= box.bottom(); ++y) {
        // Measured at the pixel's centre: in a trough 10 high, the first row gives 0.05 and the
        // last 0.95.
        const double v = (y + 0.5 - t.top()) / t.height();  // 0 top .. 1 bottom
        // Brightest a little above the middle, like a lit tube.
        const double profile = std::exp(-std::pow((v - 0.42) / 0.26, 2));
        auto* row = reinterpret_cast<QRgb*>(layer.scanLine(y));
        for (int x = box.left(); x <= box.right(); ++x) {
            // x is divided by four times as much as y, which stretches the pattern along the bar.
            // The streaks go the other way, three times as tall as wide.
            const float flow = fbm(static_cast<float>(x) / 14.0f, static_cast<float>(y) / 3.5f, seed, 4);
            const float streak = noise(static_cast<float>(x) / 3.0f, static_cast<float>(y) / 9.0f, seed + 3);
            // With profile 1 and both noises at 0.5, e is 0.78 + 0.17 + 0.03 = 0.98, almost the
            // hot colour. On the bottom edge the profile is about 0.007, so the fill is nearly
            // deep there.
            double e = profile * (0.78 + 0.34 * flow) + 0.06 * streak * profile;
            e = std::clamp(e, 0.0, 1.2);
            QColor c = e < 0.5 ? mix(pal.deep, pal.mid, e / 0.5)
                               : mix(pal.mid, pal.hot, std::min(1.0, (e - 0.5) / 0.5));
            if (e > 1.0) {
                c = mix(pal.hot, pal.core, (e - 1.0) / 0.2);
            }
            row[x] = qRgba(c.red(), c.green(), c.blue(), 255);
        }
    }
    // Sparse bright motes drifting in the flow.
    {
        // Lives in its own block so that it has finished with the layer before the layer is drawn.
        QPainter lp(&layer);
        lp.setRenderHint(QPainter::Antialiasing);
        Random rnd(seed);
        for (int i = 0; i < 14; ++i) {
            // The margins exceed the motes' radius of 2.2, so none is cut by the trough's straight
            // edges.
            const QPointF at(rnd.uniform(t.left() + 4, t.right() - 4),
                             rnd.uniform(t.top() + 3, t.bottom() - 3));
            QRadialGradient g(at, 2.2);
            QColor c = pal.core;
            c.setAlpha(static_cast<int>(rnd.uniform(80, 200)));
            g.setColorAt(0, c);
            c.setAlpha(0);
            g.setColorAt(1, c);
            lp.setPen(Qt::NoPen);
            lp.setBrush(g);
            lp.drawEllipse(at, 2.2, 2.2);
        }
    }
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    p.setClipPath(trough);
    p.drawImage(0, 0, layer);
    // Energy segments: faint dividers every 13 pixels, as on the empty trough.
    p.setPen(QPen(QColor(0, 0, 0, 50), 1.0));
    // The half pixel centres the line on a pixel column when the trough starts on a whole one.
    // With left 0 and width 100, lines stand at 13, 26 and so on up to 91, the last below 92.
    for (qreal x = t.left() + 13; x < t.right() - 8; x += 13) {
        p.drawLine(QPointF(x + 0.5, t.top()), QPointF(x + 0.5, t.bottom()));
    }
}

}  // namespace

// Works on a copy and fills both troughs over their full length, whatever the progress. Separate
// seeds keep their patterns from matching.
QImage fillTroughs(const QImage& base) {
    QImage img = base.copy();
    fillTrough(img, fileTrough, Fill::Arcane, 61);
    fillTrough(img, totalTrough, Fill::Ember, 62);
    return img;
}

// bar and trough share one coordinate system; the result is relative to the bar's corner, so a bar
// at (100, 500) with a trough at (110, 506) draws at (10, 6). The clasps reach about 3 pixels
// above and below the trough, so the bar needs that margin.
QImage drawBarDecoration(QRect bar, QRectF trough) {
    QImage img = canvas(bar.width(), bar.height());
    const QRectF t = trough.translated(-bar.topLeft());
    QPainterPath tube;
    tube.addRoundedRect(t, t.height() / 2, t.height() / 2);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    // Glass: a bright reflection on the upper half and a darker lower rim.
    p.save();
    // Limited to this save and restore, as the bezel and clasps below lie partly outside the tube.
    p.setClipPath(tube);
    QLinearGradient glass(0, t.top(), 0, t.bottom());
    glass.setColorAt(0.0, QColor(255, 255, 255, 95));
    glass.setColorAt(0.38, QColor(255, 255, 255, 18));
    glass.setColorAt(0.5, QColor(255, 255, 255, 0));
    glass.setColorAt(0.85, QColor(0, 0, 0, 40));
    glass.setColorAt(1.0, QColor(0, 0, 0, 110));
    p.fillRect(t, glass);
    QPainterPath shine;
    // Inset by half the height to stay off the round ends. In a tube 20 high it spans 1.5 to 7.6
    // from the top.
    shine.addRoundedRect(t.adjusted(t.height() / 2, 1.5, -t.height() / 2, -t.height() * 0.62), 1.5, 1.5);
    p.fillPath(shine, QColor(255, 255, 255, 40));
    p.restore();
    // The bezel that holds the glass.
    p.setPen(QPen(QColor(0, 0, 0, 230), 1.4));
    p.setBrush(Qt::NoBrush);
    p.drawPath(tube);
    QPainterPath bezel;
    // The radius grows by the same 1.6 as the rectangle, which keeps the gap to the tube even
    // around the ends.
    bezel.addRoundedRect(t.adjusted(-1.6, -1.6, 1.6, 1.6), t.height() / 2 + 1.6, t.height() / 2 + 1.6);
    p.setPen(QPen(QBrush(gold(t.top() - 2, t.bottom() + 2, 0.9)), 1.3));
    p.drawPath(bezel);
    // End caps: small gold clasps at both ends of the tube.
    for (qreal x : {t.left() + 2.5, t.right() - 2.5}) {
        // Centred 2.5 inside the end and 5 wide, so the outer side is flush with the trough's end.
        QRectF cap(x - 2.5, t.top() - 2.5, 5, t.height() + 5);
        QPainterPath c;
        c.addRoundedRect(cap, 1.5, 1.5);
        p.fillPath(c, gold(cap.top(), cap.bottom(), 0.95));
        p.setPen(QPen(QColor(30, 16, 4), 0.8));
        p.drawPath(c);
    }
    return img;
}

// The head sits at (35, 12), so the halo of radius 12 fits the 49 by 24 picture, with the
// remaining width on the left for the tail.
QImage drawPeak(Fill fill) {
    const Palette pal = paletteOf(fill);
    QImage img = canvas(49, 24);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    // Adds light instead of covering: where tail, halo, core and flare overlap, they brighten
    // towards white.
    p.setCompositionMode(QPainter::CompositionMode_Plus);
    const QPointF head(35, 12);
    // The tail streams back over the fill.
    QLinearGradient tail(0, 0, head.x(), 0);
    QColor c = pal.hot;
    c.setAlpha(0);
    tail.setColorAt(0, c);
    c.setAlpha(150);
    tail.setColorAt(0.8, c);
    c = pal.core;
    c.setAlpha(220);
    tail.setColorAt(1, c);
    QPainterPath streak;
    // Starts as a point at the left edge and widens to 4.4 pixels at the head.
    streak.moveTo(0, head.y());
    streak.quadTo(head.x() * 0.6, head.y() - 3.2, head.x(), head.y() - 2.2);
    streak.lineTo(head.x(), head.y() + 2.2);
    streak.quadTo(head.x() * 0.6, head.y() + 3.2, 0, head.y());
    p.fillPath(streak, tail);
    // Halo and white-hot core.
    QRadialGradient halo(head, 12);
    c = pal.hot;
    c.setAlpha(200);
    halo.setColorAt(0, c);
    c = pal.mid;
    c.setAlpha(90);
    halo.setColorAt(0.45, c);
    c.setAlpha(0);
    halo.setColorAt(1, c);
    p.setPen(Qt::NoPen);
    p.setBrush(halo);
    p.drawEllipse(head, 12, 12);
    QRadialGradient core(head, 3.6);
    core.setColorAt(0, QColor(255, 255, 255, 255));
    c = pal.core;
    c.setAlpha(200);
    core.setColorAt(0.6, c);
    c.setAlpha(0);
    core.setColorAt(1, c);
    p.setBrush(core);
    p.drawEllipse(head, 3.6, 3.6);
    // A vertical flare across the tube.
    QLinearGradient flare(0, 0, 0, 24);
    c = pal.core;
    c.setAlpha(0);
    flare.setColorAt(0, c);
    c.setAlpha(200);
    flare.setColorAt(0.5, c);
    c.setAlpha(0);
    flare.setColorAt(1, c);
    p.setBrush(flare);
    p.drawEllipse(QPointF(head.x(), head.y()), 0.9, 12);
    // Painting has to be over before avoidKeyWhite() works on the finished pixels and the image is
    // returned.
    p.end();
    avoidKeyWhite(img);
    return img;
}

}  // namespace skin
