// The buttons' pictures in their four states, and the two flags.
#include "Buttons.h"

#include <QLinearGradient>
#include <QPainter>
#include <QRadialGradient>

#include <algorithm>
#include <cmath>

#include "Effects.h"
#include "Parts.h"

namespace skin {

namespace {

// Caption text filled with metal, with a dark outline and an optional glow.
void caption(QPainter& p, QImage& img, const QPainterPath& text, State s, const QColor& glow,
             qreal weight = 0) {
    // The painter must already be active on img, which is read only for its size, so that the
    // shadow and glow layers line up with the text. glow is used in the Over state alone, which is
    // why faceOf can leave it invalid for the other states.
    const QRectF b = text.boundingRect();
    p.drawImage(QPointF(0, 1), glowOf(text, img.size(), QColor(0, 0, 0, 230), 2));
    if (s == State::Over) {
        p.setCompositionMode(QPainter::CompositionMode_Screen);
        p.drawImage(0, 0, glowOf(text, img.size(), glow, 6));
        p.setCompositionMode(QPainter::CompositionMode_SourceOver);
    }
    // The pen straddles the edge, 0.6 to each side. The fill drawn next covers the inner half, so
    // about 0.6 of dark outline stays visible around each letter.
    p.setPen(QPen(QColor(20, 12, 4, 230), 1.2));
    p.setBrush(Qt::NoBrush);
    p.drawPath(text);
    const QBrush fill = s == State::Dis ? QBrush(QColor(104, 104, 110))
                                        : QBrush(gold(b.top(), b.bottom(),
                                                      s == State::Over   ? 1.25
                                                      : s == State::Down ? 0.85
                                                                         : 1.05));
    p.fillPath(text, fill);
    // A positive weight thickens the letters by stroking them with the same fill, half of it
    // outwards. The start button's 0.9 takes 0.45 of the 0.6 outline and leaves about 0.15.
    if (weight > 0) {
        p.strokePath(text, QPen(fill, weight));
    }
}

struct Face {
    QColor top, bottom, glow;
};

// Moves a dark base colour part of the way to tint. For the round button's tint (30, 90, 140) the
// Up top goes 35% of the way from (44, 48, 68), to about (39, 63, 93). Down has its darker base
// colour at the top, which makes the face look sunken; Dis ignores tint.
Face faceOf(State s, const QColor& tint) {
    switch (s) {
        case State::Up:
            return {mix(QColor(44, 48, 68), tint, 0.35), mix(QColor(14, 15, 24), tint, 0.2), QColor()};
        case State::Over:
            return {mix(QColor(70, 76, 104), tint, 0.4), mix(QColor(22, 24, 38), tint, 0.25),
                    tint.lighter(170)};
        case State::Down:
            return {mix(QColor(10, 10, 16), tint, 0.15), mix(QColor(30, 32, 46), tint, 0.3), QColor()};
        case State::Dis:
            return {QColor(36, 36, 40), QColor(18, 18, 21), QColor()};
    }
    return {};
}

}  // namespace

// Paints from the bottom up: face, sheen or inner shadow, hover light, rims, caption. The result
// comes back as straight ARGB32, because avoidKeyWhite converts the premultiplied canvas.
QImage drawPlaqueButton(QSize size, const QString& text, const QFont& font, State s, const QColor& tint,
                        qreal letterSpacing) {
    QImage img = canvas(size.width(), size.height());
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF r = QRectF(QPointF(0, 0), QSizeF(size)).adjusted(1, 1, -1, -1);
    // The corner cut follows the height up to a limit: a button 20 high has r 18 high and a cut of
    // 5.04; from 27 high upwards it stays at 7.
    const qreal cut = std::min<qreal>(7, r.height() * 0.28);
    const QPainterPath shape = chamfered(r, cut);
    const Face f = faceOf(s, tint);
    QLinearGradient face(0, r.top(), 0, r.bottom());
    face.setColorAt(0, f.top);
    face.setColorAt(1, f.bottom);
    p.fillPath(shape, face);
    p.save();
    // The clip keeps the rectangular fills below inside the chamfered corners. It has to be lifted
    // again before the rims, since strokes centred on the outline would otherwise lose their outer
    // half.
    p.setClipPath(shape);
    if (s != State::Down) {
        // A glassy sheen on the upper half.
        QLinearGradient sheen(0, r.top(), 0, r.center().y());
        sheen.setColorAt(0, QColor(255, 255, 255, s == State::Dis ? 16 : 44));
        sheen.setColorAt(1, QColor(255, 255, 255, 0));
        p.fillRect(QRectF(r.left(), r.top(), r.width(), r.height() / 2), sheen);
    } else {
        QLinearGradient inner(0, r.top(), 0, r.top() + 8);
        inner.setColorAt(0, QColor(0, 0, 0, 170));
        inner.setColorAt(1, QColor(0, 0, 0, 0));
        p.fillRect(r, inner);
    }
    if (s == State::Over) {
        QRadialGradient g(QPointF(r.center().x(), r.bottom() + 4), r.width() * 0.55);
        QColor c = f.glow;
        c.setAlpha(120);
        g.setColorAt(0, c);
        c.setAlpha(0);
        g.setColorAt(1, c);
        p.setCompositionMode(QPainter::CompositionMode_Screen);
        p.fillRect(r, g);
        p.setCompositionMode(QPainter::CompositionMode_SourceOver);
    }
    p.restore();
    // Rims: an inner dark line, then the metal rim.
    p.setPen(QPen(QColor(0, 0, 0, 200), 1.0));
    p.setBrush(Qt::NoBrush);
    p.drawPath(chamfered(r.adjusted(1.5, 1.5, -1.5, -1.5), cut - 0.8));
    if (s == State::Dis) {
        p.setPen(QPen(QColor(80, 78, 74), 1.4));
    } else {
        p.setPen(QPen(QBrush(gold(r.top(), r.bottom(),
                                  s == State::Over   ? 1.2
                                  : s == State::Down ? 0.7
                                                     : 0.95)),
                      1.4));
    }
    p.drawPath(shape);
    const QPointF centre = r.center() + QPointF(0, s == State::Down ? 1 : 0);
    caption(p, img, textPath(text, font, centre, letterSpacing), s, f.glow);
    // Painting has to be over before avoidKeyWhite, which replaces the image with a converted copy
    // and edits its pixels directly.
    p.end();
    avoidKeyWhite(img);
    return img;
}

// Draws at a fixed size as nested shapes: metal fills the outer one, then the gem covers all but a
// frame made by an inset of 7. Only Up and Over get a halo, so they have faint pixels where Down
// and Dis are transparent, the kind of difference keepFootprint evens out.
QImage drawStartButton(const QString& text, const QFont& font, State s, qreal letterSpacing) {
    QImage img = canvas(146, 109);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF outer(3, 4, 140, 101);
    const QPainterPath shape = startShape(outer);
    const QPainterPath innerShape = startShape(outer.adjusted(7, 7, -7, -7));
    // Light spilling around the button when the pointer is over it.
    if (s == State::Over) {
        p.drawImage(0, 0, glowOf(shape, img.size(), QColor(255, 140, 40, 200), 8));
    } else if (s == State::Up) {
        p.drawImage(0, 0, glowOf(shape, img.size(), QColor(255, 110, 30, 90), 6));
    }
    // The rim: a heavy gold frame.
    const double rimLight = s == State::Over ? 1.2 : s == State::Down ? 0.75 : 1.0;
    if (s == State::Dis) {
        QLinearGradient g(0, outer.top(), 0, outer.bottom());
        g.setColorAt(0, QColor(110, 108, 104));
        g.setColorAt(0.5, QColor(58, 56, 54));
        g.setColorAt(1, QColor(36, 34, 32));
        p.fillPath(shape, g);
    } else {
        p.fillPath(shape, gold(outer.top(), outer.bottom(), rimLight));
    }
    p.setPen(QPen(QColor(24, 14, 4), 1.2));
    p.setBrush(Qt::NoBrush);
    p.drawPath(shape);
    // Facets of the rim: light from the upper left.
    {
        p.save();
        p.setClipPath(shape.subtracted(innerShape));
        QLinearGradient facet(outer.topLeft(), outer.bottomRight());
        facet.setColorAt(0, QColor(255, 255, 255, 70));
        facet.setColorAt(0.5, QColor(255, 255, 255, 0));
        facet.setColorAt(1, QColor(0, 0, 0, 90));
        p.fillRect(outer, facet);
        p.restore();
    }
    // The gem face.
    QColor c0, c1, c2;
    switch (s) {
        case State::Up:
            c0 = QColor(255, 150, 60);
            c1 = QColor(168, 40, 18);
            c2 = QColor(52, 8, 10);
            break;
        case State::Over:
            c0 = QColor(255, 196, 100);
            c1 = QColor(214, 66, 22);
            c2 = QColor(80, 14, 12);
            break;
        case State::Down:
            c0 = QColor(190, 90, 30);
            c1 = QColor(110, 24, 12);
            c2 = QColor(34, 6, 8);
            break;
        case State::Dis:
            c0 = QColor(84, 86, 96);
            c1 = QColor(44, 46, 56);
            c2 = QColor(18, 18, 24);
            break;
    }
    const QRectF ir = innerShape.boundingRect();
    // The gem is lit from below: c0 sits 6 under its bottom edge, c1 takes over at 45% of the
    // radius and c2 fills everything beyond the end.
    QRadialGradient face(QPointF(ir.center().x(), ir.bottom() + 6), ir.width() * 0.72);
    face.setColorAt(0, c0);
    face.setColorAt(0.45, c1);
    face.setColorAt(1, c2);
    p.fillPath(innerShape, face);
    p.save();
    p.setClipPath(innerShape);
    // Crystal facets: darker and lighter wedges meeting at the centre.
    const QPointF mid = ir.center() + QPointF(0, -6);
    const QPointF corners[] = {{ir.left(), ir.center().y()},
                               {ir.left() + ir.height() * 0.26, ir.top()},
                               {ir.right() - ir.height() * 0.26, ir.top()},
                               {ir.right(), ir.center().y()},
                               {ir.right() - ir.height() * 0.26, ir.bottom()},
                               {ir.left() + ir.height() * 0.26, ir.bottom()}};
    // The first three wedges, the upper ones, are lit with white; the lower three are shaded with
    // black at 30 more than listed: 30, 60 and 40. When pressed, the white is halved in whole
    // numbers, to 20, 35 and 12, while the black stays as it is.
    const int alphas[] = {40, 70, 25, 0, 30, 10};
    for (int i = 0; i < 6; ++i) {
        QPainterPath wedge;
        wedge.moveTo(mid);
        wedge.lineTo(corners[i]);
        wedge.lineTo(corners[(i + 1) % 6]);
        wedge.closeSubpath();
        p.fillPath(wedge, i < 3 ? QColor(255, 255, 255, alphas[i] / (s == State::Down ? 2 : 1))
                                : QColor(0, 0, 0, alphas[i] + 30));
        p.setPen(QPen(QColor(255, 255, 255, s == State::Dis ? 20 : 36), 0.7));
        p.drawLine(mid, corners[i]);
    }
    if (s == State::Down) {
        QLinearGradient inner(0, ir.top(), 0, ir.top() + 18);
        inner.setColorAt(0, QColor(0, 0, 0, 170));
        inner.setColorAt(1, QColor(0, 0, 0, 0));
        p.fillRect(ir, inner);
    }
    p.restore();
    p.setPen(QPen(QColor(20, 6, 2, 220), 1.2));
    p.setBrush(Qt::NoBrush);
    p.drawPath(innerShape);
    const QPointF centre = ir.center() + QPointF(0, s == State::Down ? 2 : 1);
    const QPainterPath label = textPath(text, font, centre, letterSpacing);
    caption(p, img, label, s, QColor(255, 170, 80, 200), 0.9);
    p.end();
    avoidKeyWhite(img);
    return img;
}

// Works on a copy, so the caller's image stays untouched. The result has the size of under, while
// all coordinates are fixed for 13 x 11: another size would leave the plaque in the top left
// corner or cut it off.
QImage drawWindowButton(const QImage& under, bool close, State s) {
    // 13 x 11 and opaque: a small plaque cut into what lies beneath.
    QImage img = under.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    // Half-pixel edges put the 1 wide rim exactly on whole pixels, from 0 to 13 and from 0 to 11.
    // The rounded corners let the background show.
    const QRectF r(0.5, 0.5, 12, 10);
    QPainterPath plate;
    plate.addRoundedRect(r, 2, 2);
    QLinearGradient face(0, 0, 0, 11);
    switch (s) {
        case State::Up:
            face.setColorAt(0, QColor(40, 40, 56));
            face.setColorAt(1, QColor(14, 14, 22));
            break;
        case State::Over:
            face.setColorAt(0, close ? QColor(120, 40, 30) : QColor(40, 80, 120));
            face.setColorAt(1, close ? QColor(50, 12, 10) : QColor(14, 30, 54));
            break;
        case State::Down:
            face.setColorAt(0, QColor(6, 6, 10));
            face.setColorAt(1, QColor(24, 24, 34));
            break;
        case State::Dis:
            face.setColorAt(0, QColor(34, 34, 38));
            face.setColorAt(1, QColor(20, 20, 22));
            break;
    }
    p.fillPath(plate, face);
    if (s == State::Dis) {
        p.setPen(QPen(QColor(86, 84, 80), 1.0));
    } else {
        p.setPen(QPen(QBrush(gold(0, 11, s == State::Over ? 1.2 : s == State::Down ? 0.7 : 0.95)), 1.0));
    }
    p.setBrush(Qt::NoBrush);
    p.drawPath(plate);
    const qreal dy = s == State::Down ? 0.6 : 0;
    const QColor glyph = s == State::Dis    ? QColor(100, 100, 104)
                         : s == State::Over ? QColor(255, 236, 190)
                                            : QColor(222, 184, 112);
    p.setPen(QPen(glyph, 1.3, Qt::SolidLine, Qt::RoundCap));
    if (close) {
        p.drawLine(QPointF(4.2, 3.2 + dy), QPointF(8.8, 7.8 + dy));
        p.drawLine(QPointF(8.8, 3.2 + dy), QPointF(4.2, 7.8 + dy));
    } else {
        p.drawLine(QPointF(4, 6.5 + dy), QPointF(9, 6.5 + dy));
    }
    p.end();
    // RGB32 has no alpha, which makes the picture opaque. avoidKeyWhite accepts this format as it
    // is, so it edits in place without bringing alpha back.
    QImage out = img.convertToFormat(QImage::Format_RGB32);
    avoidKeyWhite(out);
    return out.convertToFormat(QImage::Format_RGB32);
}

QImage drawRoundButton(bool globe, State s) {
    QImage img = canvas(27, 26);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    const QPointF c(13.5, 13);
    const qreal R = 12;
    if (s == State::Over) {
        QPainterPath d;
        d.addEllipse(c, R, R);
        // The blurred disc is drawn first and the face then covers its middle, leaving only the
        // light that spills past the edge.
        p.drawImage(0, 0, glowOf(d, img.size(), QColor(80, 190, 255, 160), 3));
    }
    const Face f = faceOf(s, QColor(30, 90, 140));
    QRadialGradient face(c + QPointF(0, -4), R * 1.2);
    face.setColorAt(0, f.top);
    face.setColorAt(1, f.bottom);
    p.setPen(Qt::NoPen);
    p.setBrush(face);
    p.drawEllipse(c, R - 1, R - 1);
    if (s == State::Dis) {
        p.setPen(QPen(QColor(84, 82, 78), 1.6));
    } else {
        p.setPen(QPen(QBrush(gold(c.y() - R, c.y() + R,
                                  s == State::Over   ? 1.2
                                  : s == State::Down ? 0.7
                                                     : 1.0)),
                      1.6));
    }
    p.setBrush(Qt::NoBrush);
    // A 1.6 pen at radius 11.2 covers 10.4 to 12: it hides the face's edge at 11 and ends exactly
    // at R.
    p.drawEllipse(c, R - 0.8, R - 0.8);
    const QPointF g = c + QPointF(0, s == State::Down ? 0.7 : 0);
    const QColor ink = s == State::Dis    ? QColor(100, 100, 106)
                       : s == State::Over ? QColor(210, 245, 255)
                                          : QColor(150, 210, 240);
    p.setPen(QPen(ink, 1.1));
    if (globe) {
        p.drawEllipse(g, 6, 6);
        p.drawEllipse(g, 2.6, 6);
        p.drawLine(g + QPointF(-6, 0), g + QPointF(6, 0));
        p.drawLine(g + QPointF(0, -6), g + QPointF(0, 6));
        // At 3 from the middle, a circle of radius 6 is about 5.2 wide to each side, so these
        // parallels stop just inside the outline.
        p.drawLine(g + QPointF(-5, -3), g + QPointF(5, -3));
        p.drawLine(g + QPointF(-5, 3), g + QPointF(5, 3));
    } else {
        // Two speech bubbles: the players' community.
        QPainterPath b1;
        // The brush is still empty here, so the first bubble is an outline; the second, filled
        // with ink, overlaps its lower right corner and looks nearer.
        b1.addRoundedRect(QRectF(g.x() - 7, g.y() - 6, 10, 7), 2.5, 2.5);
        b1.moveTo(g.x() - 5, g.y() + 1);
        b1.lineTo(g.x() - 6, g.y() + 3.5);
        b1.lineTo(g.x() - 2.5, g.y() + 1);
        p.drawPath(b1);
        QPainterPath b2;
        b2.addRoundedRect(QRectF(g.x() - 1.5, g.y() - 1.5, 9, 6.5), 2.5, 2.5);
        b2.moveTo(g.x() + 5, g.y() + 5);
        b2.lineTo(g.x() + 6, g.y() + 7);
        b2.lineTo(g.x() + 2.5, g.y() + 5);
        p.setBrush(ink);
        p.drawPath(b2);
    }
    p.end();
    avoidKeyWhite(img);
    return img;
}

namespace {

// Shrinks a large drawing smoothly, then adds sheen and border at the final size, which keeps the
// border one pixel wide. The aspect ratio is ignored: both flags are drawn 2:1, and a size of
// another shape stretches them.
QImage finishFlag(const QImage& big, QSize size) {
    QImage small = big.scaled(size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation)
                       .convertToFormat(QImage::Format_ARGB32_Premultiplied);
    QPainter p(&small);
    p.setRenderHint(QPainter::Antialiasing);
    // Cloth sheen and a thin dark border, so the flag reads on the dark frame.
    QLinearGradient sheen(0, 0, size.width(), size.height());
    sheen.setColorAt(0, QColor(255, 255, 255, 50));
    sheen.setColorAt(0.45, QColor(255, 255, 255, 0));
    sheen.setColorAt(1, QColor(0, 0, 0, 60));
    p.fillRect(small.rect(), sheen);
    p.setPen(QPen(QColor(10, 8, 6, 200), 1.0));
    p.setBrush(Qt::NoBrush);
    p.drawRect(QRectF(0.5, 0.5, size.width() - 1, size.height() - 1));
    p.end();
    QImage out = small.convertToFormat(QImage::Format_RGB32);
    avoidKeyWhite(out);
    return out.convertToFormat(QImage::Format_RGB32);
}

}  // namespace

// Paints in layers, each covering part of the last: blue field, white diagonals, red diagonals,
// white cross, red cross. The crosses have to come last, as they hide the point where the
// diagonals meet.
QImage drawUnionFlag(QSize size) {
    // Drawn on the flag's own 60 x 30 grid, then brought down to size.
    const int k = 16;
    QImage big(60 * k, 30 * k, QImage::Format_ARGB32_Premultiplied);
    QPainter p(&big);
    p.setRenderHint(QPainter::Antialiasing);
    p.scale(k, k);
    // This white is 250: even where the sheen is strongest it rises only to about 251, so
    // avoidKeyWhite leaves it alone.
    const QColor blue(1, 33, 105), red(200, 16, 46), white(250, 250, 250);
    // The new image's pixels are undefined; this fill over the whole grid sets every one of them.
    p.fillRect(QRectF(0, 0, 60, 30), blue);
    p.setPen(QPen(white, 6));
    p.drawLine(QPointF(0, 0), QPointF(60, 30));
    p.drawLine(QPointF(60, 0), QPointF(0, 30));
    // The red saltire is counterchanged: clipped to alternate halves of each arm.
    QPainterPath t;
    // Four triangles in a pinwheel around the centre, each with its long side on a diagonal. The
    // clip thus keeps one half of the 4 wide red stroke, 2 units. Of the 6 wide white beneath, 1
    // stays visible on that side and 3 on the other.
    t.moveTo(30, 15);
    t.lineTo(60, 15);
    t.lineTo(60, 30);
    t.closeSubpath();
    t.moveTo(30, 15);
    t.lineTo(30, 30);
    t.lineTo(0, 30);
    t.closeSubpath();
    t.moveTo(30, 15);
    t.lineTo(0, 15);
    t.lineTo(0, 0);
    t.closeSubpath();
    t.moveTo(30, 15);
    t.lineTo(30, 0);
    t.lineTo(60, 0);
    t.closeSubpath();
    p.save();
    p.setClipPath(t);
    p.setPen(QPen(red, 4));
    p.drawLine(QPointF(0, 0), QPointF(60, 30));
    p.drawLine(QPointF(60, 0), QPointF(0, 30));
    p.restore();
    p.setPen(QPen(white, 10));
    p.drawLine(QPointF(30, 0), QPointF(30, 30));
    p.drawLine(QPointF(0, 15), QPointF(60, 15));
    p.setPen(QPen(red, 6));
    p.drawLine(QPointF(30, 0), QPointF(30, 30));
    p.drawLine(QPointF(0, 15), QPointF(60, 15));
    p.end();
    return finishFlag(big, size);
}

// Three stripes of 4 fill all 12 rows, so no undefined pixel is left; the red band goes last and
// covers their first quarter. Every edge falls on a multiple of 16 pixels, so antialiasing isn't
// needed here.
QImage drawEmiratesFlag(QSize size) {
    const int k = 16;
    QImage big(24 * k, 12 * k, QImage::Format_ARGB32_Premultiplied);
    QPainter p(&big);
    p.scale(k, k);
    p.fillRect(QRectF(0, 0, 24, 4), QColor(0, 115, 47));
    p.fillRect(QRectF(0, 4, 24, 4), QColor(250, 250, 250));
    p.fillRect(QRectF(0, 8, 24, 4), QColor(0, 0, 0));
    p.fillRect(QRectF(0, 0, 6, 12), QColor(255, 0, 0));
    p.end();
    return finishFlag(big, size);
}

}  // namespace skin
