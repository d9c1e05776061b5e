// The background of the window: shadow, frame, the landscape, the crest with the game's name,
// and the control deck with the bars' housing and the buttons' sockets.
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPathStroker>
#include <QRadialGradient>

#include <algorithm>
#include <cmath>

#include "Effects.h"
#include "Parts.h"
#include "Skin.h"

namespace skin {

// The size is rounded to a whole pixel because setPixelSize takes an int, so 13.6 gives 14 where a
// bare cast would give 13. Hinting is off so that the outlines keep their drawn shape at every
// size.
QFont englishFont(qreal pixelSize) {
    QFont f(englishFace);
    f.setPixelSize(static_cast<int>(std::lround(pixelSize)));
    f.setHintingPreference(QFont::PreferNoHinting);
    f.setStyleStrategy(QFont::PreferAntialias);
    return f;
}

// Built like englishFont, but in the Arabic face and bold.
QFont arabicFont(qreal pixelSize) {
    QFont f(arabicFace);
    f.setPixelSize(static_cast<int>(std::lround(pixelSize)));
    f.setBold(true);
    f.setHintingPreference(QFont::PreferNoHinting);
    f.setStyleStrategy(QFont::PreferAntialias);
    return f;
}

// Walks clockwise from the top edge and takes a triangle of cut by cut off each corner. With the
// rectangle (97, 477, 136, 82) and a cut of 8 the top edge runs from x 105 to 225 and the right
// side starts at y 485. The cut must stay within half the shorter side, or the edges cross.
QPainterPath chamfered(const QRectF& r, qreal cut) {
    QPainterPath p;
    p.moveTo(r.left() + cut, r.top());
    p.lineTo(r.right() - cut, r.top());
    p.lineTo(r.right(), r.top() + cut);
    p.lineTo(r.right(), r.bottom() - cut);
    p.lineTo(r.right() - cut, r.bottom());
    p.lineTo(r.left() + cut, r.bottom());
    p.lineTo(r.left(), r.bottom() - cut);
    p.lineTo(r.left(), r.top() + cut);
    p.closeSubpath();
    return p;
}

// The flanks come to a point at half height, and their depth follows the height, not the width. At
// a height of 119 the cut is about 31, so the rectangle must be wider than 62 for the top edge to
// keep any length.
QPainterPath startShape(const QRectF& r) {
    // A wide shield: straight top and bottom, pointed flanks.
    const qreal cut = r.height() * 0.26;
    QPainterPath p;
    p.moveTo(r.left() + cut, r.top());
    p.lineTo(r.right() - cut, r.top());
    p.lineTo(r.right(), r.center().y());
    p.lineTo(r.right() - cut, r.bottom());
    p.lineTo(r.left() + cut, r.bottom());
    p.lineTo(r.left(), r.center().y());
    p.closeSubpath();
    return p;
}

// The factor b scales each channel and the cap at 255 keeps the colour valid: at 1.2 the first
// stop's green goes from 236 to 283 and is held at 255, while its blue rises from 178 to 213. The
// dip at 0.52 followed by a lighter band at 0.70 is what makes the ramp read as reflecting metal.
// The gradient lies in the painter's own coordinates, so it moves and flips with a transform.
QLinearGradient gold(qreal y0, qreal y1, double b) {
    auto c = [b](int r, int g, int bl) {
        return QColor(std::min(255, static_cast<int>(r * b)), std::min(255, static_cast<int>(g * b)),
                      std::min(255, static_cast<int>(bl * b)));
    };
    QLinearGradient g(0, y0, 0, y1);
    g.setColorAt(0.00, c(255, 236, 178));
    g.setColorAt(0.30, c(222, 170, 84));
    g.setColorAt(0.52, c(150, 98, 38));
    g.setColorAt(0.70, c(196, 140, 62));
    g.setColorAt(1.00, c(96, 58, 22));
    return g;
}

namespace {

// Dark blued steel with a faint brushed grain.
void metal(QPainter& onto, const QPainterPath& area, QColor top, QColor bottom, qreal y0, qreal y1,
           std::uint32_t seed, double grain = 0.06) {
    // The shape gets a layer of its own, as large as the target, so that the grain below changes
    // these pixels and not what is already painted. The layer goes back at (0, 0), so the area
    // must be given in picture coordinates and the painter must carry no transform.
    QImage layer = canvas(onto.device()->width(), onto.device()->height());
    {
        // The inner block ends this painter before the loop below writes to the pixels directly.
        QPainter p(&layer);
        p.setRenderHint(QPainter::Antialiasing);
        QLinearGradient g(0, y0, 0, y1);
        g.setColorAt(0, top);
        g.setColorAt(1, bottom);
        p.fillPath(area, g);
    }
    // toAlignedRect rounds outwards, so the half-covered pixels of the antialiased edge get grain
    // too. The intersection keeps rows and columns inside the layer when the area sticks out of
    // the picture.
    const QRect box = area.boundingRect().toAlignedRect().intersected(layer.rect());
    for (int y = box.top(); y <= box.bottom(); ++y) {
        auto* row = reinterpret_cast<QRgb*>(layer.scanLine(y));
        for (int x = box.left(); x <= box.right(); ++x) {
            const QRgb px = row[x];
            if (qAlpha(px) == 0) {
                continue;
            }
            // Dividing x by 60 but y by 1.3 stretches the noise about 46 times along the
            // horizontal, which gives the look of brush strokes. The second noise has nearly the
            // same scale both ways and adds fine speckle.
            const float n = fbm(static_cast<float>(x) / 60.0f, static_cast<float>(y) / 1.3f, seed, 4) - 0.5f;
            const float s =
                noise(static_cast<float>(x) * 0.9f, static_cast<float>(y) * 0.9f, seed + 5) - 0.5f;
            // With a grain of 0.06 and both noises at +0.5, k is 1 + 0.066 + 0.018 = 1.084, about
            // eight percent brighter.
            const double k = 1.0 + grain * 2.2 * n + grain * 0.6 * s;
            // The pixels are treated as premultiplied, where no channel may exceed alpha. On an
            // edge pixel with alpha 128, a channel of 120 times 1.084 would be 130 and is held at
            // 128.
            auto ch = [k, px](int v) { return std::clamp(static_cast<int>(v * k), 0, qAlpha(px)); };
            row[x] = qRgba(ch(qRed(px)), ch(qGreen(px)), ch(qBlue(px)), qAlpha(px));
        }
    }
    onto.drawImage(0, 0, layer);
}

// For callers that have no painter open on the picture. It opens its own, so one already active on
// the same image must be ended first or the other overload used.
void metal(QImage& img, const QPainterPath& area, QColor top, QColor bottom, qreal y0, qreal y1,
           std::uint32_t seed, double grain = 0.06) {
    QPainter p(&img);
    metal(p, area, top, bottom, y0, y1, seed, grain);
}

// A recess: darker floor, shadow under the upper lip, light on the lower lip.
void recess(QImage& img, const QPainterPath& area, std::uint32_t seed, QColor floorTop = QColor(12, 13, 19),
            QColor floorBottom = QColor(20, 21, 30)) {
    // The floor's gradient spans the bounding box, so it runs once from top to bottom whatever the
    // shape.
    const QRectF b = area.boundingRect();
    metal(img, area, floorTop, floorBottom, b.top(), b.bottom(), seed, 0.05);
    // The inner shadow is made from the outside: the surroundings are painted dark, blurred so
    // that the dark creeps over the edge, then cut back to the recess.
    QImage shade = canvas(img.width(), img.height());
    {
        QPainter p(&shade);
        p.setRenderHint(QPainter::Antialiasing);
        QPainterPath outside;
        // The band is 30 wide, far more than the blur of 6, so its own outer edge stays well away
        // from the recess.
        outside.addRect(b.adjusted(-30, -30, 30, 30));
        outside = outside.subtracted(area);
        // Moving the dark down by 3 lets it reach further in under the upper lip and draws it back
        // from the lower one.
        p.fillPath(outside.translated(0, 3), QColor(0, 0, 0, 230));
    }
    blur(shade, 6);
    {
        QPainter p(&shade);
        // DestinationIn multiplies the shade by the mask's alpha. What lies outside the recess
        // disappears, the antialiased edge is kept, and the mask's colour plays no part.
        p.setCompositionMode(QPainter::CompositionMode_DestinationIn);
        QImage mask = canvas(img.width(), img.height());
        QPainter mp(&mask);
        mp.setRenderHint(QPainter::Antialiasing);
        mp.fillPath(area, Qt::black);
        // The mask's painter has to finish before the mask is drawn as an image.
        mp.end();
        p.drawImage(0, 0, mask);
    }
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    p.drawImage(0, 0, shade);
    // The lower lip catches the light; the upper edge is a hard dark line.
    p.setPen(QPen(QColor(0, 0, 0, 200), 1.2));
    p.setBrush(Qt::NoBrush);
    p.drawPath(area);
    // The shape moved down one pixel, less the shape itself, leaves a thin sliver just below its
    // lower edges.
    QPainterPath lip = area.translated(0, 1).subtracted(area);
    p.fillPath(lip, QColor(150, 140, 120, 60));
}

// The gold runs from y0 to y1, so callers pass the outline's top and bottom to spread one sweep of
// light over the whole shape. The mitred joins keep chamfered corners sharp. NoBrush is needed
// because a brush left by rivet or diamond would fill the path; the pen and brush set here stay on
// the painter afterwards.
void goldLine(QPainter& p, const QPainterPath& path, qreal width, qreal y0, qreal y1, double b = 1.0) {
    p.setPen(QPen(QBrush(gold(y0, y1, b)), width, Qt::SolidLine, Qt::FlatCap, Qt::MiterJoin));
    p.setBrush(Qt::NoBrush);
    p.drawPath(path);
}

// The bright point sits up and to the left, and the far rim is about 1.64 r away from it. That is
// beyond the gradient's 1.4 r, so the lower right edge takes the darkest colour.
void rivet(QPainter& p, QPointF c, qreal r = 2.2) {
    QRadialGradient g(c + QPointF(-r * 0.4, -r * 0.5), r * 1.4);
    g.setColorAt(0, QColor(255, 230, 170));
    g.setColorAt(0.4, QColor(180, 130, 60));
    g.setColorAt(1, QColor(50, 30, 12));
    p.setPen(QPen(QColor(0, 0, 0, 160), 0.8));
    p.setBrush(g);
    p.drawEllipse(c, r, r);
}

// rx and ry are half sizes: 14 and 7 draw a stone 28 wide and 14 high. The lit point is shifted up
// and left as in rivet, and the gold rim takes its span from the stone's own height.
void diamond(QPainter& p, QPointF c, qreal rx, qreal ry, const QColor& core) {
    QPainterPath d;
    d.moveTo(c.x(), c.y() - ry);
    d.lineTo(c.x() + rx, c.y());
    d.lineTo(c.x(), c.y() + ry);
    d.lineTo(c.x() - rx, c.y());
    d.closeSubpath();
    QRadialGradient g(c + QPointF(-rx * 0.2, -ry * 0.3), std::max(rx, ry));
    g.setColorAt(0, core.lighter(190));
    g.setColorAt(0.5, core);
    g.setColorAt(1, core.darker(300));
    p.setPen(QPen(QBrush(gold(c.y() - ry, c.y() + ry)), 1.0));
    p.setBrush(g);
    p.drawPath(d);
}

// The disc is centred on a top corner of the landscape and clipped to it, which leaves a quarter
// disc. The ticks cover just the quarter below the corner, so a bottom corner would not work. The
// function opens its own painter on the picture, so the caller must have ended its own.
void sceneCornerMedallion(QImage& img, QPointF corner, bool right) {
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    p.setClipRect(sceneRect);
    const qreal R = 101;
    QPainterPath disc;
    disc.addEllipse(corner, R, R);
    // A smoky plate so the sky still shows through faintly.
    QRadialGradient g(corner, R);
    g.setColorAt(0, QColor(20, 22, 34, 250));
    g.setColorAt(0.85, QColor(14, 15, 26, 236));
    g.setColorAt(1, QColor(10, 10, 20, 210));
    QImage shadow = glowOf(disc, img.size(), QColor(0, 0, 0, 220), 14);
    p.drawImage(0, 0, shadow);
    p.fillPath(disc, g);
    // Engraved rings and the scale of an astrolabe between them.
    const qreal rings[] = {44, 72};
    for (qreal r : rings) {
        QPainterPath ring;
        ring.addEllipse(corner, r, r);
        p.setPen(QPen(QColor(0, 0, 0, 200), 2.2));
        p.drawPath(ring);
        p.setPen(QPen(QColor(170, 125, 60, 200), 0.9));
        // The brush is still the default NoBrush, so the rings are stroked and not filled. The
        // gold line sits 0.6 below the dark one, which makes the ring look cut into the plate.
        p.drawPath(ring.translated(0, 0.6));
    }
    // Angle 0 runs along the landscape's top edge and 90 straight down, since y grows downwards;
    // the sign on the cosine mirrors the scale for the right corner. Of the 19 ticks the 7 at
    // multiples of 15 are longer and brighter.
    for (int a = 0; a <= 90; a += 5) {
        const double rad = a * 3.14159265358979 / 180.0;
        const double dx = std::cos(rad) * (right ? -1 : 1);
        const double dy = std::sin(rad);
        const qreal r0 = a % 15 == 0 ? 88 : 92;
        p.setPen(QPen(QColor(190, 145, 70, a % 15 == 0 ? 210 : 130), a % 15 == 0 ? 1.2 : 0.8));
        p.drawLine(corner + QPointF(dx * r0, dy * r0), corner + QPointF(dx * 97, dy * 97));
        if (a % 15 == 0) {
            p.setPen(QPen(QColor(150, 110, 55, 90), 0.7));
            // From 47 to 69 the spokes keep 3 pixels clear of the rings at 44 and 72.
            p.drawLine(corner + QPointF(dx * 47, dy * 47), corner + QPointF(dx * 69, dy * 69));
        }
    }
    QPainterPath rim;
    rim.addEllipse(corner, R - 1.5, R - 1.5);
    goldLine(p, rim, 3.0, corner.y() - R, corner.y() + R);
    QPainterPath rim2;
    rim2.addEllipse(corner, R - 4.5, R - 4.5);
    p.setPen(QPen(QColor(0, 0, 0, 160), 1.0));
    p.drawPath(rim2);
    // A glowing gem at the centre of the engraving; the right one leaves room for the buttons.
    p.setClipping(false);
    if (right) {
        return;
    }
    const QPointF gemAt = corner + QPointF(right ? -22 : 22, 22);
    QImage gemGlow = glowOf(
        [&] {
            QPainterPath c;
            c.addEllipse(gemAt, 9, 9);
            return c;
        }(),
        img.size(), QColor(60, 180, 255, 120), 10);
    // Plus adds the glow's light to the plate. The mode must go back to SourceOver afterwards, or
    // the stone itself would be added to the plate and look washed out.
    p.setCompositionMode(QPainter::CompositionMode_Plus);
    p.drawImage(0, 0, gemGlow);
    p.setCompositionMode(QPainter::CompositionMode_SourceOver);
    diamond(p, gemAt, 6, 8, QColor(40, 150, 230));
}

// Paints from back to front: light, shadows, filigree, plate, ring, star, lettering. It has to
// follow frame, because the plate spans y 104 to 162 and covers part of the frame's top edge at
// 132. One painter stays open throughout, so the steel is laid with the overload of metal that
// takes a painter.
void crest(QImage& img) {
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    const QPointF emblem(400, 78);

    // Light bursting from behind the emblem.
    {
        QImage rays = canvas(img.width(), img.height());
        QPainter rp(&rays);
        rp.setRenderHint(QPainter::Antialiasing);
        Random rnd(3);
        for (int i = 0; i < 28; ++i) {
            // The 28 rays fan over the upper half, from left at -pi to right at 0, because
            // negative angles point up. The step is about 0.116, so a jitter of 0.04 on two
            // neighbours still leaves them in order.
            const double a = -3.14159 + i * (3.14159 / 27.0) + rnd.uniform(-0.04, 0.04);
            const double len = rnd.uniform(60, 120);
            QPainterPath ray;
            ray.moveTo(emblem);
            ray.lineTo(emblem + QPointF(std::cos(a - 0.03) * len, std::sin(a - 0.03) * len));
            ray.lineTo(emblem + QPointF(std::cos(a + 0.03) * len, std::sin(a + 0.03) * len));
            ray.closeSubpath();
            // The gradient's radius equals the ray's own length, so each ray has faded out when it
            // reaches its end.
            QRadialGradient g(emblem, len);
            g.setColorAt(0, QColor(120, 200, 255, 150));
            g.setColorAt(1, QColor(60, 120, 255, 0));
            rp.fillPath(ray, g);
        }
        // The painter must let go of the image before blur works on it.
        rp.end();
        blur(rays, 3);
        p.drawImage(0, 0, rays);
        QRadialGradient halo(emblem, 90);
        halo.setColorAt(0, QColor(80, 170, 255, 120));
        halo.setColorAt(1, QColor(20, 60, 160, 0));
        p.setPen(Qt::NoPen);
        p.setBrush(halo);
        p.drawEllipse(emblem, 90, 90);
    }

    // The name plate, breaking out of the frame's top edge.
    QPainterPath plate;
    // The plate is symmetric about x 400, the middle of the frame, with its side points at half
    // height, y 133. The inner outline further down repeats the shape with its own numbers and
    // must be moved along with it.
    plate.moveTo(214, 133);
    plate.lineTo(246, 104);
    plate.lineTo(554, 104);
    plate.lineTo(586, 133);
    plate.lineTo(554, 162);
    plate.lineTo(246, 162);
    plate.closeSubpath();
    // Filigree sweeping from the emblem down to the plate's shoulders.
    QPainterPath filigree;
    // Side -1 draws the left half and +1 the mirrored right half. The first sweep starts 26 from
    // the emblem's centre and ends on the plate's top edge at x 250 or 550. The starts follow the
    // emblem but the other points are fixed, so moving the emblem alone bends the curves.
    for (int side = -1; side <= 1; side += 2) {
        filigree.moveTo(emblem + QPointF(side * 26, 8));
        filigree.cubicTo(QPointF(400 + side * 70, 84), QPointF(400 + side * 130, 80),
                         QPointF(400 + side * 150, 104));
        filigree.moveTo(emblem + QPointF(side * 22, 18));
        filigree.cubicTo(QPointF(400 + side * 64, 94), QPointF(400 + side * 104, 92),
                         QPointF(400 + side * 118, 104));
        // A curl at the outer end.
        filigree.moveTo(QPointF(400 + side * 150, 104));
        filigree.cubicTo(QPointF(400 + side * 160, 92), QPointF(400 + side * 172, 98),
                         QPointF(400 + side * 166, 104));
    }
    // The open curves are turned into an outline with an area, which the gold fill below needs.
    QPainterPathStroker stroker;
    stroker.setWidth(2.4);
    stroker.setCapStyle(Qt::RoundCap);
    const QPainterPath filigreeShape = stroker.createStroke(filigree);
    // Both shadows come before the filigree and the plate so that neither falls on top of them.
    // The plate is laid after the filigree and hides the ends of its strokes.
    p.drawImage(QPointF(0, 5), glowOf(plate, img.size(), QColor(0, 0, 0, 230), 12));
    p.drawImage(QPointF(0, 2), glowOf(filigreeShape, img.size(), QColor(0, 0, 0, 220), 3));
    p.fillPath(filigreeShape, gold(76, 106, 1.05));
    metal(p, plate, QColor(30, 32, 48), QColor(10, 10, 18), 104, 162, 21, 0.08);
    goldLine(p, plate, 2.6, 104, 162);
    QPainterPath inner;
    inner.moveTo(226, 133);
    inner.lineTo(251, 110);
    inner.lineTo(549, 110);
    inner.lineTo(574, 133);
    inner.lineTo(549, 156);
    inner.lineTo(251, 156);
    inner.closeSubpath();
    p.setPen(QPen(QColor(120, 90, 50, 200), 0.9));
    p.setBrush(Qt::NoBrush);
    p.drawPath(inner);
    rivet(p, QPointF(232, 133), 2.6);
    rivet(p, QPointF(568, 133), 2.6);

    // The emblem: a ring holding the star of the citadel's beacon.
    QPainterPath ring;
    ring.addEllipse(emblem, 27, 27);
    QPainterPath hole;
    hole.addEllipse(emblem, 20, 20);
    p.drawImage(QPointF(0, 3), glowOf(ring, img.size(), QColor(0, 0, 0, 200), 6));
    p.fillPath(hole, QColor(8, 12, 28, 235));
    // The ring path is a full disc of radius 27; taking out the hole of 20 leaves the gold band.
    p.fillPath(ring.subtracted(hole), gold(emblem.y() - 27, emblem.y() + 27, 1.2));
    p.setPen(QPen(QColor(60, 36, 10), 1.0));
    p.setBrush(Qt::NoBrush);
    p.drawEllipse(emblem, 27, 27);
    p.drawEllipse(emblem, 20, 20);
    p.setPen(QPen(QColor(255, 240, 200, 120), 0.8));
    p.drawEllipse(emblem, 23.5, 23.5);
    // Eight points at steps of 45 degrees alternate between radius 17 and 5.5, which gives four
    // tips. The first lies straight up at (400, 61), and the tips stay 3 short of the hole's edge.
    QPainterPath star;
    for (int i = 0; i < 8; ++i) {
        const double a = -3.14159265 / 2 + i * 3.14159265 / 4;
        const double r = i % 2 == 0 ? 17 : 5.5;
        const QPointF pt = emblem + QPointF(std::cos(a) * r, std::sin(a) * r);
        if (i == 0) {
            star.moveTo(pt);
        } else {
            star.lineTo(pt);
        }
    }
    star.closeSubpath();
    p.setCompositionMode(QPainter::CompositionMode_Plus);
    p.drawImage(0, 0, glowOf(star, img.size(), QColor(80, 190, 255, 220), 8));
    p.setCompositionMode(QPainter::CompositionMode_SourceOver);
    QRadialGradient sg(emblem, 17);
    sg.setColorAt(0, QColor(250, 254, 255));
    sg.setColorAt(0.35, QColor(150, 225, 255));
    sg.setColorAt(1, QColor(30, 120, 220));
    p.fillPath(star, sg);

    // The game's name.
    const QPainterPath name = textPath(QStringLiteral("KORVALEN"), englishFont(40), QPointF(400, 133), 7);
    p.drawImage(QPointF(0, 2), glowOf(name, img.size(), QColor(0, 0, 0, 255), 4));
    // Screen lightens what is beneath without pushing it past white, so the warm glow tints the
    // plate softly.
    p.setCompositionMode(QPainter::CompositionMode_Screen);
    p.drawImage(0, 0, glowOf(name, img.size(), QColor(255, 160, 60, 120), 14));
    p.setCompositionMode(QPainter::CompositionMode_SourceOver);
    // The gold and the highlight are measured from the finished letters, so they fit whatever face
    // the font gives.
    const QRectF nb = name.boundingRect();
    // The dark outline is 2 wide and drawn first. The fill then covers its inner half and leaves a
    // rim of 1 around each letter.
    p.setPen(QPen(QColor(40, 22, 6), 2.0));
    p.setBrush(Qt::NoBrush);
    p.drawPath(name);
    p.fillPath(name, gold(nb.top(), nb.bottom(), 1.08));
    // A thin highlight along the top of the letters.
    p.save();
    // The clip keeps the highlight on the letters, and save and restore confine the clip to this
    // step.
    p.setClipPath(name);
    QLinearGradient hl(0, nb.top(), 0, nb.top() + 7);
    hl.setColorAt(0, QColor(255, 255, 240, 150));
    hl.setColorAt(1, QColor(255, 255, 240, 0));
    p.fillRect(nb, hl);
    p.restore();
}

// Works from the back forwards and draws at fixed window coordinates. The painter is ended before
// each helper that opens its own on the same picture, and begun again afterwards. A new begin
// resets the painter's state, which is why antialiasing is switched on each time.
void frame(QImage& img) {
    QPainterPath outer;
    outer.addRoundedRect(frameRect, 16, 16);
    QPainterPath window;
    window.addRect(sceneRect);
    QPainterPath deck;
    deck.addRect(deckRect);
    {
        QPainter p(&img);
        p.setRenderHint(QPainter::Antialiasing);
        // Soft shadow all around: the soft edge of the window.
        p.drawImage(QPointF(0, 7), glowOf(outer, img.size(), QColor(0, 0, 0, 235), 22));
    }
    metal(img, outer, QColor(44, 46, 62), QColor(16, 17, 24), frameRect.top(), frameRect.bottom(), 1, 0.07);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    // Bevel: light along the top edge, dark along the bottom.
    QLinearGradient bevel(0, frameRect.top(), 0, frameRect.top() + 14);
    bevel.setColorAt(0, QColor(255, 255, 255, 36));
    bevel.setColorAt(1, QColor(255, 255, 255, 0));
    p.fillPath(outer, bevel);
    goldLine(p, outer, 1.6, frameRect.top(), frameRect.bottom(), 0.8);
    QPainterPath outerInner;
    outerInner.addRoundedRect(frameRect.adjusted(4, 4, -4, -4), 12, 12);
    p.setPen(QPen(QColor(0, 0, 0, 170), 1.0));
    p.drawPath(outerInner);
    p.setPen(QPen(QColor(180, 140, 80, 60), 0.8));
    p.drawPath(outerInner.translated(0, 1));
    // Gold brackets hold the frame's corners.
    for (int corner = 0; corner < 4; ++corner) {
        const bool right = corner % 2 == 1;
        const bool bottom = corner >= 2;
        const QPointF at(right ? frameRect.right() - 3 : frameRect.left() + 3,
                         bottom ? frameRect.bottom() - 3 : frameRect.top() + 3);
        p.save();
        p.translate(at);
        p.scale(right ? -1 : 1, bottom ? -1 : 1);
        QPainterPath bracket;
        bracket.moveTo(0, 34);
        bracket.lineTo(0, 6);
        bracket.quadTo(0, 0, 6, 0);
        bracket.lineTo(34, 0);
        bracket.moveTo(34, 0);
        bracket.cubicTo(40, 0, 42, 6, 37, 7);
        bracket.moveTo(0, 34);
        bracket.cubicTo(0, 40, 6, 42, 7, 37);
        bracket.moveTo(5, 22);
        bracket.lineTo(5, 11);
        bracket.quadTo(5, 5, 11, 5);
        bracket.lineTo(22, 5);
        QPainterPathStroker stroker;
        stroker.setWidth(2.2);
        stroker.setCapStyle(Qt::RoundCap);
        const QPainterPath shape = stroker.createStroke(bracket);
        p.setPen(QPen(QColor(0, 0, 0, 180), 1.0));
        p.setBrush(Qt::NoBrush);
        // The offset is mirrored with the bracket, so in each corner the dark line lies towards
        // the middle of the frame.
        p.drawPath(shape.translated(0.6, 0.8));
        p.fillPath(shape, gold(-4, 40, 1.05));
        p.restore();
    }
    p.end();

    // The landscape, sunk into the frame.
    QImage scene = drawScene(static_cast<int>(sceneRect.width()), static_cast<int>(sceneRect.height()));
    p.begin(&img);
    p.setRenderHint(QPainter::Antialiasing);
    p.drawImage(sceneRect.topLeft(), scene);
    {
        // The same idea as in recess: a dark band 40 wide around the landscape is blurred so that
        // it spills inwards.
        QPainterPath around;
        around.addRect(sceneRect.adjusted(-40, -40, 40, 40));
        QImage shadow = canvas(img.width(), img.height());
        QPainter sp(&shadow);
        sp.fillPath(around.subtracted(window), QColor(0, 0, 0, 255));
        sp.end();
        blur(shadow, 14);
        QImage onlyInside = canvas(img.width(), img.height());
        QPainter op(&onlyInside);
        // Copying through the clip drops the part of the shadow outside the landscape, which would
        // otherwise blacken the frame's steel.
        op.setClipPath(window);
        op.drawImage(0, 0, shadow);
        op.end();
        p.drawImage(0, 0, onlyInside);
    }
    p.end();
    // The medallions come before the gold line around the landscape, so the line covers their
    // straight cut edges.
    sceneCornerMedallion(img, sceneRect.topRight(), true);
    sceneCornerMedallion(img, sceneRect.topLeft(), false);
    p.begin(&img);
    p.setRenderHint(QPainter::Antialiasing);
    goldLine(p, window, 2.2, sceneRect.top(), sceneRect.bottom(), 0.95);
    p.setPen(QPen(QColor(0, 0, 0, 200), 1.0));
    // goldLine has left the brush at NoBrush. With a brush set, this rectangle would paint over
    // the landscape.
    p.drawRect(sceneRect.adjusted(-2.5, -2.5, 2.5, 2.5));
    p.end();

    // The deck.
    metal(img, deck, QColor(30, 32, 44), QColor(14, 15, 21), deckRect.top(), deckRect.bottom(), 2, 0.08);
    p.begin(&img);
    p.setRenderHint(QPainter::Antialiasing);
    QLinearGradient deckLight(0, deckRect.top(), 0, deckRect.top() + 40);
    deckLight.setColorAt(0, QColor(120, 140, 200, 34));
    deckLight.setColorAt(1, QColor(120, 140, 200, 0));
    p.fillRect(deckRect, deckLight);
    // The rail between the landscape and the deck.
    const QRectF rail(sceneRect.left() - 2, sceneRect.bottom() + 1, sceneRect.width() + 4, 7);
    p.fillRect(rail, gold(rail.top(), rail.bottom(), 0.85));
    p.setPen(QPen(QColor(20, 12, 4), 1.0));
    // The half pixel centres a line of width 1 on a pixel row and keeps it crisp.
    p.drawLine(QPointF(rail.left(), rail.bottom() + 0.5), QPointF(rail.right(), rail.bottom() + 0.5));
    p.setPen(QPen(QColor(255, 240, 200, 90), 1.0));
    p.drawLine(QPointF(rail.left(), rail.top() + 0.5), QPointF(rail.right(), rail.top() + 0.5));
    // The stone is 14 high on a rail of 7, so it overlaps the landscape and the deck and has to be
    // drawn after both.
    diamond(p, QPointF(400, rail.center().y()), 14, 7, QColor(200, 90, 30));
    for (qreal x : {160.0, 640.0}) {
        diamond(p, QPointF(x, rail.center().y()), 6, 4, QColor(40, 150, 230));
    }
    p.end();

    // Sockets of the two stacked buttons on the left.
    QPainterPath leftSocket = chamfered(QRectF(97, 477, 136, 82), 8);
    recess(img, leftSocket, 31);
    p.begin(&img);
    p.setRenderHint(QPainter::Antialiasing);
    goldLine(p, leftSocket, 1.2, 477, 559, 0.7);
    p.end();

    // The start button's socket.
    QPainterPath startSocket = startShape(QRectF(614, 455, 162, 119));
    // The shield would reach x 776, but the deck ends at 772, so the intersection trims 4 pixels
    // off the right point.
    startSocket = startSocket.intersected([] {
        QPainterPath r;
        r.addRect(QRectF(614, 452, 158, 122));
        return r;
    }());
    recess(img, startSocket, 33, QColor(8, 8, 12), QColor(16, 16, 22));
    p.begin(&img);
    p.setRenderHint(QPainter::Antialiasing);
    goldLine(p, startSocket, 1.4, 455, 574, 0.8);
    p.end();

    // The bars' housing: a plate under both bars with scrolled caps at its ends.
    QPainterPath housing = chamfered(QRectF(240, 479, 307, 58), 6);
    recess(img, housing, 35, QColor(14, 15, 22), QColor(22, 23, 32));
    p.begin(&img);
    p.setRenderHint(QPainter::Antialiasing);
    goldLine(p, housing, 1.2, 479, 537, 0.7);
    for (const QRectF& t : {fileTrough, totalTrough}) {
        QPainterPath trough;
        // A radius of half the height makes the ends full half circles.
        trough.addRoundedRect(t, t.height() / 2, t.height() / 2);
        p.fillPath(trough, QColor(3, 4, 8));
        QLinearGradient floor(0, t.top(), 0, t.bottom());
        floor.setColorAt(0, QColor(0, 0, 0, 200));
        floor.setColorAt(0.5, QColor(12, 16, 26, 0));
        floor.setColorAt(1, QColor(40, 50, 70, 90));
        p.fillPath(trough, floor);
        // Engraved ticks along the empty trough.
        p.setPen(QPen(QColor(60, 70, 100, 70), 1.0));
        // The first tick is 13 in from the left and the last stays clear of the rounded right end:
        // for a trough from 262 to 525 they run from 275 to 509, 19 in all.
        for (qreal x = t.left() + 13; x < t.right() - 8; x += 13) {
            p.drawLine(QPointF(x + 0.5, t.top() + 3), QPointF(x + 0.5, t.bottom() - 3));
        }
    }
    for (qreal x : {246.0, 541.0}) {
        rivet(p, QPointF(x, 493), 2.0);
        rivet(p, QPointF(x, 522), 2.0);
    }
    // A fine engraved line along the deck, broken by the housing and the sockets.
    p.setPen(QPen(QColor(150, 115, 60, 70), 0.8));
    p.drawLine(QPointF(36, 565.5), QPointF(600, 565.5));
    p.setPen(QPen(QColor(0, 0, 0, 120), 0.8));
    p.drawLine(QPointF(36, 564.5), QPointF(600, 564.5));
    // Small ornaments left of the buttons' socket.
    diamond(p, QPointF(62, 517), 9, 14, QColor(200, 90, 30));
    for (qreal y : {490.0, 544.0}) {
        rivet(p, QPointF(62, y), 2.2);
    }
    p.setPen(QPen(QColor(150, 115, 60, 100), 0.9));
    p.drawLine(QPointF(62, 496), QPointF(62, 501));
    p.drawLine(QPointF(62, 533), QPointF(62, 538));
}

// The shadow fades out before the picture's border, so the window has no visible edge.
void fadeBorder(QImage& img, int band) {
    for (int y = 0; y < img.height(); ++y) {
        auto* row = reinterpret_cast<QRgb*>(img.scanLine(y));
        // dy is the distance to the nearer of the top and bottom edges; d then takes in the sides,
        // so the corners fade along both.
        const int dy = std::min(y, img.height() - 1 - y);
        for (int x = 0; x < img.width(); ++x) {
            const int d = std::min({dy, x, img.width() - 1 - x});
            if (d >= band) {
                continue;
            }
            const double t = static_cast<double>(d) / band;
            // A smooth step with no visible start or end. In a band of 8, d 0 gives 0, d 2 gives
            // about 0.16 and d 4 gives 0.5.
            const double k = t * t * (3 - 2 * t);
            const QRgb p = row[x];
            // Colour is scaled together with alpha because the pixels are premultiplied; lowering
            // alpha alone would leave channels larger than alpha.
            row[x] = qRgba(static_cast<int>(qRed(p) * k), static_cast<int>(qGreen(p) * k),
                           static_cast<int>(qBlue(p) * k), static_cast<int>(qAlpha(p) * k));
        }
    }
}

}  // namespace

// The fade comes last so that it also takes in the shadows and light that frame and crest spread
// towards the border. The picture's size comes from the form, while the drawing uses fixed
// coordinates, so a new window size means new numbers there too.
QImage drawBase() {
    QImage img = canvas(form::background.geometry.width(), form::background.geometry.height());
    frame(img);
    crest(img);
    fadeBorder(img, 8);
    return img;
}

}  // namespace skin
