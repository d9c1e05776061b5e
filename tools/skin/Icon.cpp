// The launcher's icon: the crest's emblem on its own, the citadel's beacon star held in a gold
// ring over the night sky of the scene, drawn for each size rather than scaled down.
#include <QPainter>
#include <QRadialGradient>

#include <cmath>

#include "Effects.h"
#include "Parts.h"
#include "Skin.h"

namespace skin {

// The design is laid out on a grid of 256 and px converts it to the real size: at 64 the plate's
// radius of 114 becomes 28.5. Line widths and blurs have lower limits so that they survive at
// small sizes.
QImage drawIcon(int size) {
    const qreal s = size / 256.0;
    const QPointF c(size / 2.0, size / 2.0);
    const auto px = [s](qreal v) { return v * s; };
    QImage img = canvas(size, size);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);

    QPainterPath plate;
    plate.addEllipse(c, px(114), px(114));
    // At size 16 the blur would come to 0.44 and be cut to 0, so it is held at 1.
    p.drawImage(QPointF(0, px(5)), glowOf(plate, img.size(), QColor(0, 0, 0, 170), std::max(1, int(px(7)))));

    // The sky inside the ring, with a few stars.
    QRadialGradient sky(c + QPointF(0, px(-40)), px(150));
    sky.setColorAt(0, QColor(62, 52, 118));
    sky.setColorAt(0.6, QColor(28, 26, 70));
    sky.setColorAt(1, QColor(10, 12, 32));
    p.fillPath(plate, sky);
    // Below 96 even the largest star would have a radius under 0.6 of a pixel and just muddy the
    // sky.
    if (size >= 96) {
        Random rnd(11);
        p.setPen(Qt::NoPen);
        for (int i = 0; i < 40; ++i) {
            const double a = rnd.uniform(0, 6.2832);
            // The square root spreads the stars evenly over the area; without it they would crowd
            // towards the centre. The range keeps them between about 20 and 90 units out, inside
            // the hole of 92.
            const double r = std::sqrt(rnd.uniform(0.05, 1.0)) * px(90);
            const QPointF at = c + QPointF(std::cos(a) * r, std::sin(a) * r);
            p.setBrush(QColor(220, 230, 255, int(rnd.uniform(60, 200))));
            p.drawEllipse(at, px(rnd.uniform(0.6, 1.6)), px(rnd.uniform(0.6, 1.6)));
        }
    }

    // The ring.
    QPainterPath ring;
    ring.addEllipse(c, px(114), px(114));
    QPainterPath hole;
    hole.addEllipse(c, px(92), px(92));
    p.fillPath(ring.subtracted(hole), gold(c.y() - px(114), c.y() + px(114), 1.15));
    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(QColor(60, 36, 10), std::max(1.0, px(2.2))));
    p.drawEllipse(c, px(113), px(113));
    p.drawEllipse(c, px(92), px(92));
    p.setPen(QPen(QColor(255, 240, 200, 130), std::max(0.8, px(1.6))));
    p.drawEllipse(c, px(103), px(103));
    // Four studs on the ring, between the star's points.
    for (int i = 0; i < 4; ++i) {
        // Starting at 45 degrees puts the studs on the diagonals, while the star's tips point up,
        // right, down and left. The radius 103 is midway between 92 and 114.
        const double a = 3.14159265 / 4 + i * 3.14159265 / 2;
        const QPointF at = c + QPointF(std::cos(a) * px(103), std::sin(a) * px(103));
        QRadialGradient stud(at - QPointF(px(1.5), px(1.5)), px(6));
        stud.setColorAt(0, QColor(255, 244, 210));
        stud.setColorAt(1, QColor(120, 74, 26));
        p.setPen(QPen(QColor(60, 36, 10), std::max(0.6, px(1.0))));
        p.setBrush(stud);
        p.drawEllipse(at, px(5.5), px(5.5));
    }

    // The beacon's star and its light.
    QPainterPath star;
    for (int i = 0; i < 8; ++i) {
        const double a = -3.14159265 / 2 + i * 3.14159265 / 4;
        // Even points are tips at 78, odd ones notches at 24, the first tip straight up.
        const double r = i % 2 == 0 ? px(78) : px(24);
        const QPointF pt = c + QPointF(std::cos(a) * r, std::sin(a) * r);
        if (i == 0) {
            star.moveTo(pt);
        } else {
            star.lineTo(pt);
        }
    }
    star.closeSubpath();
    // The clip keeps the added light off the gold ring. It is lifted again before the star itself
    // is drawn.
    p.setClipPath(hole);
    p.setCompositionMode(QPainter::CompositionMode_Plus);
    p.drawImage(0, 0, glowOf(star, img.size(), QColor(80, 190, 255, 200), std::max(2, int(px(20)))));
    p.setCompositionMode(QPainter::CompositionMode_SourceOver);
    p.setClipping(false);
    QRadialGradient light(c, px(78));
    light.setColorAt(0, QColor(250, 254, 255));
    light.setColorAt(0.3, QColor(160, 228, 255));
    light.setColorAt(1, QColor(30, 120, 220));
    p.setPen(QPen(QColor(10, 40, 90, 160), std::max(0.6, px(1.2))));
    p.setBrush(light);
    p.drawPath(star);
    // Ends the painter before the image leaves the function.
    p.end();
    return img;
}

}  // namespace skin
