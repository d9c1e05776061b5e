// The night landscape seen through the window's frame: sky, aurora, moon, mountain ranges and
// the lit citadel on its cliff.
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>

#include <algorithm>
#include <cmath>
#include <vector>

#include "Effects.h"
#include "Skin.h"

namespace skin {

namespace {

// Paints the night scene from back to front into one 32-bit image, which drawScene creates and
// returns. The helpers either write pixels through scanLine or paint a separate layer and blend it
// on, so the order of calls decides what covers what. A ridge is a list of w + 1 heights in image
// coordinates, where a smaller y is higher ground; fillRange turns it into rock and rimLight adds
// the lit edge. The moon's position is passed on to the helpers so that light, glitter and clouds
// agree. The citadel, crag, lanterns and beacon use fixed coordinates that must be moved together.
constexpr double pi = 3.14159265358979323846;

// A mountain range: distinct peaks over a baseline, roughened with noise that grows with height.
std::vector<double> ridge(int w, double base, double amp, float scale, std::uint32_t seed) {
    // The peaks and the pause between them come from one random sequence, so an added or removed
    // draw changes the peaks after it. The noise takes seed + 1.
    Random rnd(seed);
    struct Peak {
        // A positive skew makes the left flank steeper and the right one longer: at 0.35 they
        // reach the baseline at 0.74 and 1.54 half-widths from the centre.
        double c, halfWidth, height, skew;
    };
    std::vector<Peak> peaks;
    // Peaks start one scale left of the image and run one scale past its right side, so that
    // flanks from outside reach in. The scale must be positive or x would not advance.
    for (double x = -scale; x < w + scale; x += scale * rnd.uniform(0.55, 1.1)) {
        peaks.push_back({x + rnd.uniform(-0.2, 0.2) * scale, scale * rnd.uniform(0.7, 1.5),
                         amp * rnd.uniform(0.35, 1.0), rnd.uniform(-0.35, 0.35)});
    }
    // One entry more than there are columns, because fillRange looks ahead as far as index w.
    std::vector<double> r(static_cast<size_t>(w + 1));
    for (int x = 0; x <= w; ++x) {
        double top = 0;
        for (const Peak& p : peaks) {
            double t = (x - p.c) / p.halfWidth;
            t = t < 0 ? t * (1 + p.skew) : t * (1 - p.skew);
            // The power below 1 gives a sharp tip with hollow flanks: halfway out, at t = 0.5,
            // about 0.44 of the height is left.
            const double shape = std::max(0.0, 1.0 - std::pow(std::abs(t), 0.85));
            // The highest peak at a column wins; adding them up would melt neighbours into one
            // hump.
            top = std::max(top, p.height * shape);
        }
        const double rough = fbm(static_cast<float>(x) / 11.0f, 0.5f, seed + 1, 5) - 0.5;
        // Heights are subtracted because y grows downwards. The noise is weighted by 4 at the foot
        // and by 20 where the peak stands 100 high.
        r[static_cast<size_t>(x)] = base - top - rough * (4 + top * 0.16);
    }
    return r;
}

// Runs from the bottom left corner along the ridge to the bottom right, clockwise on screen. The
// list must not be empty, as size() - 1 would wrap round.
QPainterPath below(const std::vector<double>& r, int h) {
    QPainterPath path;
    path.moveTo(0, h);
    for (size_t x = 0; x < r.size(); ++x) {
        path.lineTo(static_cast<double>(x), r[x]);
    }
    path.lineTo(static_cast<double>(r.size() - 1), h);
    path.closeSubpath();
    return path;
}

// Fills under the ridge: moonlit haze on the crests, the colour deepening below them, and the
// slopes that face the moon a little lighter than those turned away.
void fillRange(QImage& img, const std::vector<double>& r, const QColor& crest, const QColor& body,
               double depth, QPointF moon, std::uint32_t seed, double texture = 0.0) {
    const int w = img.width();
    const int h = img.height();
    for (int x = 0; x < w; ++x) {
        const double top = r[static_cast<size_t>(x)];
        // The slope is taken over up to six columns on both sides, so single bumps of noise don't
        // flip the lighting. Positive means the ground falls to the right.
        const double slope =
            (r[static_cast<size_t>(std::min(x + 6, w))] - r[static_cast<size_t>(std::max(x - 6, 0))]) / 12.0;
        // Left of the moon, ground falling to the right faces it; right of the moon it is the
        // other way round, hence the change of sign.
        const double facing = std::clamp((x > moon.x() ? -slope : slope) * 1.4, -1.0, 1.0);
        const double fall = std::exp(-std::abs(x - moon.x()) / 500.0);
        // Starts on the row the ridge cuts through, or at 0 if the ridge leaves the image at the
        // top. A height at or below the bottom draws nothing.
        for (int y = std::max(0, static_cast<int>(std::floor(top))); y < h; ++y) {
            // Smooths the edge: with top at 100.3, row 100 is covered by 0.7 and row 101 fully.
            const double cover = std::clamp(y + 1 - top, 0.0, 1.0);
            const double t = std::clamp((y - top) / depth, 0.0, 1.0);
            // Rock: fine grain everywhere, and on textured ranges strata and cracks.
            const float n = fbm(static_cast<float>(x) / 9.0f, static_cast<float>(y) / 9.0f, seed, 4);
            // Without texture the neutral 0.5 cancels the strata term in k further down and spares
            // the second noise.
            const float strata = texture > 0
                                     ? fbm(static_cast<float>(x) / 3.0f + static_cast<float>(y) * 0.15f,
                                           static_cast<float>(y) / 16.0f, seed + 7, 4)
                                     : 0.5f;
            // The root lets the crest colour go quickly: a quarter of the way down the mix is
            // already half body colour.
            QColor c = mix(crest, body, std::sqrt(t));
            // Gullies running down the slopes break the moonlit faces into ridges.
            const double down = (y - top) * (slope > 0 ? 0.6 : -0.6);
            const float gully =
                fbm(static_cast<float>((x + down) / 9.0), static_cast<float>(y) / 26.0f, seed + 11, 4);
            // Both parts fade to zero at full depth, leaving plain body colour below. A face
            // turned to the moon starts at 0.65 and one turned away at 0, so only the gully term
            // can make the sum negative.
            const double light = std::clamp(0.5 * facing + 0.15, 0.0, 1.0) * std::pow(1 - t, 2.0) +
                                 0.55 * (gully - 0.5) * (1 - t);
            // Directly below the moon the lighter colour is at 170 percent, and 500 pixels to the
            // side at 125.
            c = mix(c, c.lighter(100 + static_cast<int>(70 * fall)), std::clamp(light, 0.0, 1.0));
            if (light < 0) {
                c = mix(c, c.darker(130), std::clamp(-light * 2, 0.0, 1.0));
            }
            const double k = 0.96 + 0.08 * n + texture * (strata - 0.5) * 0.9;
            // Writing whole QRgb values relies on a 32-bit image format. The result is stored
            // opaque, so premultiplied and plain colour are the same here.
            QRgb& px = reinterpret_cast<QRgb*>(img.scanLine(y))[x];
            const QColor under = QColor::fromRgb(px);
            const QColor out = mix(under,
                                   QColor(std::min(255, static_cast<int>(c.red() * k)),
                                          std::min(255, static_cast<int>(c.green() * k)),
                                          std::min(255, static_cast<int>(c.blue() * k))),
                                   cover);
            px = qRgba(out.red(), out.green(), out.blue(), 255);
        }
    }
}

// Moonlight catching the crests: a fine line along the ridge where it faces the moon.
void rimLight(QImage& img, const std::vector<double>& r, QPointF moon, const QColor& colour,
              double strength) {
    // The line is collected on its own layer and then screened on, which can brighten the rock but
    // not darken it.
    QImage rim = canvas(img.width(), img.height());
    {
        // The inner block ends this painter before the layer is drawn onto the picture.
        QPainter p(&rim);
        p.setRenderHint(QPainter::Antialiasing);
        for (size_t x = 1; x < r.size(); ++x) {
            const double slope = r[x] - r[x - 1];
            const double dx = static_cast<double>(x) - moon.x();
            const double facing = dx > 0 ? -slope : slope;
            const double fall = std::exp(-std::abs(dx) / 380.0);
            // Slopes turned away give a negative value, which clamps to 0 and is skipped below. A
            // slope of 1 facing the moon 380 pixels away gives 0.8 * 0.37 = 0.29 before strength.
            const double a = std::clamp(facing * 0.8 * fall * strength, 0.0, 0.85);
            if (a <= 0.01) {
                continue;
            }
            QColor c = colour;
            c.setAlphaF(static_cast<float>(a));
            p.setPen(QPen(c, 0.9));
            // The line is pushed 0.7 down so that it lies on the rock instead of on the sky behind
            // it.
            p.drawLine(QPointF(static_cast<double>(x - 1), r[x - 1] + 0.7),
                       QPointF(static_cast<double>(x), r[x] + 0.7));
        }
    }
    QPainter p(&img);
    p.setCompositionMode(QPainter::CompositionMode_Screen);
    p.drawImage(0, 0, rim);
}

// Still water: the scene above the waterline, mirrored, darkened and broken into ripples, with
// the moon's glitter running across it.
void lake(QImage& img, double waterline, QPointF moon) {
    const int w = img.width();
    const int h = img.height();
    const int top = static_cast<int>(waterline);
    const QImage above = img.copy();
    for (int y = top; y < h; ++y) {
        const double d = y - waterline;
        // The reflection is squeezed a little: 20 pixels below a waterline of 252 it shows row 252
        // - 23 - 1 = 228. The clamp holds on to the top row when the water is deeper than the
        // scene above it.
        const int src = std::clamp(static_cast<int>(waterline - d * 1.15 - 1), 0, h - 1);
        auto* row = reinterpret_cast<QRgb*>(img.scanLine(y));
        const auto* from = reinterpret_cast<const QRgb*>(above.constScanLine(src));
        // The reflection keeps 0.82 of its light at the waterline and 0.52 from 44 pixels down.
        const double dark = 0.82 - 0.3 * std::clamp(d / 44.0, 0.0, 1.0);
        for (int x = 0; x < w; ++x) {
            // Ripples shift a pixel sideways by at most half a pixel at the far shore and by 4.5
            // at 50 pixels down, which gives the water its perspective.
            const double wave = std::sin(y * 1.7 + std::sin(x * 0.05) * 2.0) * (0.5 + d * 0.08);
            const int sx = std::clamp(x + static_cast<int>(std::lround(wave)), 0, w - 1);
            const QRgb s = from[sx];
            // The moon's track widens towards the viewer, from 10 pixels at the waterline to 46 at
            // 40 pixels down.
            const double glitterX = std::exp(-std::pow((x - moon.x()) / (10 + d * 0.9), 2));
            const float sparkle = noise(static_cast<float>(x) / 7.0f, static_cast<float>(y) * 0.9f, 91);
            // Noise below 0.4 gives no glitter and squaring thins out the rest, so the track
            // breaks into separate sparks.
            const double glitter = glitterX * std::pow(std::max(0.0f, sparkle - 0.4f) * 1.7, 2.0) * 1.5;
            // The water's sheen: the sky's glow lying on it, fading towards the near shore.
            const double sheen = 0.5 * std::exp(-d / 18.0);
            // The clamp matters because qRgba keeps just the low eight bits of a channel, so a sum
            // above 255 would wrap to a dark value.
            auto ch = [&](int v, int add, int sky) {
                return std::clamp(static_cast<int>(v * dark + add * glitter + sky * sheen), 0, 255);
            };
            row[x] = qRgba(ch(qRed(s), 255, 70), ch(qGreen(s), 240, 52), ch(qBlue(s), 215, 96), 255);
        }
    }
    // A pale line where the water meets the far shore.
    QPainter p(&img);
    p.setPen(QPen(QColor(180, 170, 220, 60), 1.0));
    p.drawLine(QPointF(0, waterline + 0.5), QPointF(w, waterline + 0.5));
}

// Paints a soft band centred on y that reaches height above and below it, so height must be
// positive. The caller's painter stays open and its composition mode applies.
void mist(QPainter& p, int w, double y, double height, const QColor& colour, std::uint32_t seed) {
    QImage band = canvas(w, static_cast<int>(height * 2));
    for (int yy = 0; yy < band.height(); ++yy) {
        const double t = (yy - height) / height;
        // The density is 1 in the middle and about 0.11 at the upper and lower rim, where the band
        // stops.
        const double v = std::exp(-t * t * 2.2);
        auto* row = reinterpret_cast<QRgb*>(band.scanLine(yy));
        for (int x = 0; x < w; ++x) {
            const float n = fbm(static_cast<float>(x) / 90.0f, static_cast<float>(yy) / 14.0f, seed, 4);
            // Noise under about 0.22 leaves a gap in the mist. The colour's own alpha is the upper
            // limit of its density.
            const double a = std::clamp(v * (n * 1.6 - 0.35), 0.0, 1.0) * colour.alphaF();
            // The layer is drawn as premultiplied pixels, so the colour must be scaled by its
            // alpha before it is stored.
            row[x] =
                qPremultiply(qRgba(colour.red(), colour.green(), colour.blue(), static_cast<int>(a * 255)));
        }
    }
    p.drawImage(QPointF(0, y - height), band);
}

// Fills the whole image, so it has to run before the other layers. The gradient is brightest at
// 0.76 of the height and darkens again below.
void sky(QImage& img) {
    const int w = img.width();
    const int h = img.height();
    QPainter p(&img);
    QLinearGradient g(0, 0, 0, h);
    g.setColorAt(0.00, QColor(4, 6, 20));
    g.setColorAt(0.30, QColor(10, 16, 44));
    g.setColorAt(0.55, QColor(26, 28, 70));
    g.setColorAt(0.68, QColor(62, 44, 88));
    g.setColorAt(0.76, QColor(122, 70, 92));
    g.setColorAt(0.86, QColor(60, 36, 64));
    g.setColorAt(1.00, QColor(20, 16, 34));
    p.fillRect(0, 0, w, h, g);

    // Nebula: faint coloured clouds in the upper sky.
    QImage nebula = canvas(w, h);
    for (int y = 0; y < h; ++y) {
        auto* row = reinterpret_cast<QRgb*>(nebula.scanLine(y));
        // The clouds thin out with height, to half at 36 percent of the way down and to nothing at
        // 72 percent, which keeps them off the horizon.
        const double fade = std::clamp(1.0 - y / (h * 0.72), 0.0, 1.0);
        for (int x = 0; x < w; ++x) {
            const float n = fbm(static_cast<float>(x) / 160.0f, static_cast<float>(y) / 70.0f, 11, 6);
            const float m = fbm(static_cast<float>(x) / 60.0f + 9, static_cast<float>(y) / 40.0f, 23, 4);
            // Only noise above 0.45 shows, so clear sky is left between the clouds; their alpha
            // stays at or below 0.42.
            const double v = std::clamp((n - 0.45) * 2.4, 0.0, 1.0) * fade;
            const QColor c = mix(QColor(40, 90, 170), QColor(120, 60, 160), m);
            const int a = static_cast<int>(v * 0.42 * 255);
            row[x] = qPremultiply(qRgba(c.red(), c.green(), c.blue(), a));
        }
    }
    p.setCompositionMode(QPainter::CompositionMode_Screen);
    p.drawImage(0, 0, nebula);
    p.setCompositionMode(QPainter::CompositionMode_SourceOver);
}

void aurora(QImage& img) {
    const int w = img.width();
    const int h = img.height();
    QImage a = canvas(w, h);
    for (int x = 0; x < w; ++x) {
        // The lower edge of the curtain in this column: two sine waves around y = 70, climbing by
        // 3 pixels for each 100 to the right.
        const double cx = 70 + 26 * std::sin(x / 150.0 + 0.6) + 12 * std::sin(x / 53.0 + 2.0) - x * 0.03;
        // Fine noise times broad noise gives narrow rays that gather in groups, with a floor of
        // 0.45 so that the curtain doesn't tear.
        const float streak = 0.45f + 0.55f * noise(static_cast<float>(x) / 3.2f, 0.5f, 41) *
                                         noise(static_cast<float>(x) / 17.0f, 1.5f, 42);
        // The half sine wave brings the strength to zero at the left and right sides of the image.
        const double strength =
            std::clamp(0.3 + 0.9 * fbm(static_cast<float>(x) / 120.0f, 2.0f, 43, 3), 0.0, 1.0) *
            std::sin(std::clamp(x / static_cast<double>(w), 0.0, 1.0) * pi);
        for (int y = 0; y < h * 2 / 3; ++y) {
            const double d = y - cx;
            // A curtain: a sharp lower edge and a long fade upwards.
            const double v = d > 0 ? std::exp(-d * d / 60.0) : std::exp(d / 46.0);
            const double i = v * streak * strength;
            if (i < 0.004) {
                continue;
            }
            // Turns from green at the edge to violet 70 pixels above it.
            const double up = std::clamp(-d / 70.0, 0.0, 1.0);
            const QColor c = mix(QColor(70, 240, 190), QColor(120, 80, 220), up);
            reinterpret_cast<QRgb*>(a.scanLine(y))[x] = qPremultiply(
                qRgba(c.red(), c.green(), c.blue(), static_cast<int>(std::min(1.0, i * 0.5) * 255)));
        }
    }
    blur(a, 2);
    QPainter p(&img);
    p.setCompositionMode(QPainter::CompositionMode_Screen);
    p.drawImage(0, 0, a);
}

// Scatters up to 520 stars with additive light. The moon's position takes part in the random
// sequence, because a skipped star makes no further draws; moving the moon changes the stars that
// follow.
void stars(QImage& img, QPointF moon) {
    const int w = img.width();
    const int h = img.height();
    Random rnd(7);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    p.setCompositionMode(QPainter::CompositionMode_Plus);
    for (int i = 0; i < 520; ++i) {
        const double x = rnd.uniform(0, w);
        // The power crowds the stars towards the top: a draw of 0.5 lands at 0.25 of the height
        // instead of 0.375.
        const double y = std::pow(rnd.uniform(), 1.6) * h * 0.75;
        const double near = std::hypot(x - moon.x(), y - moon.y());
        // Keeps the space around the moon's disc free of stars.
        if (near < 60) {
            continue;
        }
        // The cube makes bright stars rare, as a draw of 0.5 gives 0.125. Since y stays within
        // 0.75 of the height, the second factor stays above zero.
        const double b = std::pow(rnd.uniform(), 3.0) * (1.0 - y / (h * 0.8));
        const double size = 0.5 + b * 1.6;
        const QColor tint = rnd.uniform() < 0.5 ? QColor(190, 210, 255) : QColor(255, 236, 210);
        QRadialGradient g(QPointF(x, y), size * 1.8);
        QColor c = tint;
        c.setAlphaF(static_cast<float>(std::clamp(0.25 + b * 1.2, 0.0, 1.0)));
        g.setColorAt(0, c);
        // Fading to the same tint with no alpha gives the dot a soft rim.
        c.setAlphaF(0);
        g.setColorAt(1, c);
        p.setPen(Qt::NoPen);
        p.setBrush(g);
        p.drawEllipse(QPointF(x, y), size * 1.8, size * 1.8);
        // Takes a draw above 0.82 even at the very top of the sky, and a higher one further down.
        if (b > 0.55) {
            // A few bright stars get a four-pointed flare.
            for (int k = 0; k < 2; ++k) {
                QLinearGradient lg =
                    k == 0 ? QLinearGradient(x - 7, y, x + 7, y) : QLinearGradient(x, y - 7, x, y + 7);
                QColor f = tint;
                f.setAlphaF(0);
                lg.setColorAt(0, f);
                f.setAlphaF(0.7f);
                lg.setColorAt(0.5, f);
                f.setAlphaF(0);
                lg.setColorAt(1, f);
                p.setPen(QPen(QBrush(lg), 0.8));
                if (k == 0) {
                    p.drawLine(QPointF(x - 7, y), QPointF(x + 7, y));
                } else {
                    p.drawLine(QPointF(x, y - 7), QPointF(x, y + 7));
                }
            }
        }
    }
}

void moonAndHalo(QImage& img, QPointF c, double r) {
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    p.setCompositionMode(QPainter::CompositionMode_Screen);
    QRadialGradient halo(c, r * 6);
    halo.setColorAt(0.0, QColor(170, 160, 210, 150));
    halo.setColorAt(0.18, QColor(110, 100, 170, 90));
    halo.setColorAt(0.45, QColor(60, 50, 120, 40));
    halo.setColorAt(1.0, QColor(0, 0, 0, 0));
    p.setPen(Qt::NoPen);
    p.setBrush(halo);
    p.drawEllipse(c, r * 6, r * 6);
    // The disc must replace the sky behind it, not add to it, or the aurora would shine through
    // the moon.
    p.setCompositionMode(QPainter::CompositionMode_SourceOver);

    // Two spare pixels on each side leave room for the soft limb. For a radius of 27 the layer is
    // 58 wide with its centre at 29, which is what drawing at c - dc counts on.
    QImage disc = canvas(static_cast<int>(r * 2 + 4), static_cast<int>(r * 2 + 4));
    const QPointF dc(r + 2, r + 2);
    for (int y = 0; y < disc.height(); ++y) {
        auto* row = reinterpret_cast<QRgb*>(disc.scanLine(y));
        for (int x = 0; x < disc.width(); ++x) {
            const double dx = (x + 0.5 - dc.x()) / r;
            const double dy = (y + 0.5 - dc.y()) / r;
            const double d = std::sqrt(dx * dx + dy * dy);
            if (d > 1.0) {
                continue;
            }
            // The distance to the limb in pixels, cut off at 1, smooths the outermost pixel of the
            // disc.
            const double edge = std::clamp((1.0 - d) * r, 0.0, 1.0);
            const float maria =
                fbm(static_cast<float>(dx * 2.2 + 5), static_cast<float>(dy * 2.2 + 5), 77, 5);
            // Noise above 0.42 darkens the surface, by 28 percent at most.
            const double shade = 1.0 - 0.28 * std::clamp((maria - 0.42) * 3.0, 0.0, 1.0);
            // Lit from the upper left, a soft terminator on the lower right.
            const double light = std::clamp(0.82 + 0.25 * (-dx * 0.5 - dy * 0.6) - 0.2 * d * d, 0.0, 1.0);
            const double v = shade * light;
            const QColor col(static_cast<int>(std::min(255.0, 255 * v)),
                             static_cast<int>(std::min(255.0, 246 * v)),
                             static_cast<int>(std::min(255.0, 222 * v)));
            row[x] = qPremultiply(qRgba(col.red(), col.green(), col.blue(), static_cast<int>(edge * 255)));
        }
    }
    p.drawImage(c - dc, disc);
    // A thin ring of glow: it starts at 0.94 of the moon's radius and is strongest at 1.05, just
    // outside the limb, so the disc itself keeps its shading.
    QRadialGradient inner(c, r * 1.7);
    inner.setColorAt(0.55, QColor(255, 240, 210, 0));
    inner.setColorAt(0.62, QColor(255, 240, 210, 70));
    inner.setColorAt(1.0, QColor(255, 240, 210, 0));
    p.setCompositionMode(QPainter::CompositionMode_Screen);
    p.setBrush(inner);
    p.drawEllipse(c, r * 1.7, r * 1.7);
}

void clouds(QImage& img, QPointF moon) {
    // Thin drifting clouds, lit where they pass the moon.
    const int w = img.width();
    QImage c = canvas(w, img.height());
    // Rows past 70 below the moon are left out because the band is down to 0.0004 there. The image
    // must reach at least that far, as the rows are not checked against its height.
    for (int y = 0; y < static_cast<int>(moon.y() + 70); ++y) {
        auto* row = reinterpret_cast<QRgb*>(c.scanLine(y));
        const double band = std::exp(-std::pow((y - moon.y() - 14) / 20.0, 2));
        for (int x = 0; x < w; ++x) {
            // Sampling far coarser across than down stretches the noise into long flat streaks.
            const float n = fbm(static_cast<float>(x) / 80.0f, static_cast<float>(y) / 9.0f, 57, 5);
            const double v = std::clamp((n - 0.5) * 3.2, 0.0, 1.0) * band;
            if (v <= 0) {
                continue;
            }
            // Vertical distance counts 1.6 times, so the light spreads further along the clouds
            // than across them.
            const double lit = std::exp(-std::hypot(x - moon.x(), (y - moon.y()) * 1.6) / 120.0);
            const QColor col = mix(QColor(70, 60, 110), QColor(230, 215, 240), lit);
            const int a = static_cast<int>(std::clamp(v * (0.35 + 0.5 * lit), 0.0, 1.0) * 255);
            row[x] = qPremultiply(qRgba(col.red(), col.green(), col.blue(), a));
        }
    }
    blur(c, 2);
    QPainter p(&img);
    // Drawn over and not added, so that the clouds can veil the moon painted before them.
    p.drawImage(0, 0, c);
}

struct Tower {
    // Centre and width across, the y of the wall's upper edge, and the roof's height above it. The
    // tower at 522 ends at 116 - 38 = 78, the tip that the needle and the beacon share.
    double cx, w, top, roof;
};

// Builds the silhouette as a single path, fills it, then adds moonlit edges and windows. The walls
// stand on cliffTop; the horizontal positions are fixed.
void citadel(QImage& img, double cliffTop, QPointF moon) {
    const QColor stone(14, 13, 32);
    const QColor lit(54, 50, 92);
    const std::vector<Tower> towers = {
        {452, 11, 176, 15}, {474, 15, 150, 22}, {500, 12, 164, 16}, {522, 24, 116, 38},
        {546, 13, 150, 20}, {566, 18, 138, 26}, {590, 11, 168, 15}, {606, 9, 180, 12},
    };
    QPainterPath shape;
    // Curtain wall with merlons.
    shape.addRect(QRectF(444, cliffTop - 16, 170, 20));
    // Merlons three wide with gaps of three, standing directly on the wall's upper edge.
    for (double x = 444; x < 614; x += 6) {
        shape.addRect(QRectF(x, cliffTop - 19, 3, 3));
    }
    // Great hall with a steep gabled roof.
    shape.addRect(QRectF(488, 160, 64, cliffTop - 160));
    QPainterPath hallRoof;
    hallRoof.moveTo(486, 161);
    hallRoof.lineTo(520, 140);
    hallRoof.lineTo(554, 161);
    hallRoof.closeSubpath();
    shape.addPath(hallRoof);
    for (const Tower& t : towers) {
        shape.addRect(QRectF(t.cx - t.w / 2, t.top, t.w, cliffTop - t.top));
        QPainterPath roof;
        roof.moveTo(t.cx - t.w / 2 - 2, t.top + 1);
        roof.lineTo(t.cx, t.top - t.roof);
        roof.lineTo(t.cx + t.w / 2 + 2, t.top + 1);
        roof.closeSubpath();
        shape.addPath(roof);
        // Balcony ring under the roof.
        shape.addRect(QRectF(t.cx - t.w / 2 - 1.5, t.top + 2, t.w + 3, 2));
    }
    // The keep's needle spire.
    QPainterPath needle;
    needle.moveTo(520.6, 78);
    needle.lineTo(521.8, 80);
    needle.lineTo(522.8, 116);
    needle.lineTo(521.2, 116);
    needle.closeSubpath();
    shape.addPath(needle);
    // The parts overlap, and the default odd-even rule would cut holes there. They all run
    // clockwise; a part drawn the other way round could cancel its neighbours.
    shape.setFillRule(Qt::WindingFill);

    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    QLinearGradient g(0, 78, 0, cliffTop);
    g.setColorAt(0, QColor(24, 22, 50));
    g.setColorAt(1, stone);
    p.fillPath(shape, g);

    // Moonlight on the left faces of the towers.
    for (const Tower& t : towers) {
        // The light fades out within three pixels of the left edge, the width of the strip filled
        // below.
        QLinearGradient lg(t.cx - t.w / 2, 0, t.cx - t.w / 2 + 3, 0);
        QColor c = lit;
        c.setAlpha(t.cx > moon.x() ? 140 : 60);
        lg.setColorAt(0, c);
        c.setAlpha(0);
        lg.setColorAt(1, c);
        p.fillRect(QRectF(t.cx - t.w / 2, t.top, 3, cliffTop - t.top), lg);
        QPainterPath roofEdge;
        roofEdge.moveTo(t.cx - t.w / 2 - 2, t.top + 1);
        roofEdge.lineTo(t.cx, t.top - t.roof);
        p.setPen(QPen(QColor(110, 100, 160, 150), 0.9));
        p.drawPath(roofEdge);
    }

    // Windows: warm light in slits, with their own glow.
    QImage glow = canvas(img.width(), img.height());
    {
        QPainter gp(&glow);
        Random rnd(5);
        for (const Tower& t : towers) {
            // The keep gets (198 - 20 - 116) / 11 = 5 rows. For the low towers, such as the one at
            // 180, the result is 0 and no window is drawn.
            const int rows = static_cast<int>((cliffTop - 20 - t.top) / 11);
            for (int r = 0; r < rows; ++r) {
                if (rnd.uniform() < 0.35) {
                    continue;
                }
                const double y = t.top + 7 + r * 11;
                // Only towers wider than 14 can have windows four pixels off centre. The side
                // draws happen only for those, so a changed width also changes the windows that
                // follow.
                const double x =
                    t.cx - 1 + (t.w > 14 && rnd.uniform() < 0.5 ? (rnd.uniform() < 0.5 ? -4 : 4) : 0);
                const QColor warm = rnd.uniform() < 0.2 ? QColor(255, 210, 140) : QColor(255, 160, 70);
                p.fillRect(QRectF(x, y, 2, 3.2), warm);
                // The glow's patch is a little larger than the window, so that enough light is
                // left after the blur.
                gp.fillRect(QRectF(x - 1, y - 1, 4, 5), warm);
            }
        }
        for (int i = 0; i < 6; ++i) {
            const double x = 494 + i * 10;
            p.fillRect(QRectF(x, 172, 2, 5), QColor(255, 170, 80));
            gp.fillRect(QRectF(x - 1, 171, 4, 7), QColor(255, 150, 60));
        }
    }
    blur(glow, 6);
    p.setCompositionMode(QPainter::CompositionMode_Plus);
    p.drawImage(0, 0, glow);
    // The second pass doubles the glow without widening it.
    p.drawImage(0, 0, glow);
}

// Adds light around the given point, which should be the tip of the spire. The pillar widens from
// 3 pixels there to 14 at the top of the image, where it has faded out.
void beacon(QImage& img, QPointF at) {
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    p.setCompositionMode(QPainter::CompositionMode_Plus);
    // A pillar of light rising from the spire.
    QLinearGradient pillar(0, at.y(), 0, 0);
    pillar.setColorAt(0, QColor(90, 200, 255, 90));
    pillar.setColorAt(1, QColor(40, 120, 255, 0));
    QPainterPath beam;
    beam.moveTo(at.x() - 1.5, at.y());
    beam.lineTo(at.x() - 7, 0);
    beam.lineTo(at.x() + 7, 0);
    beam.lineTo(at.x() + 1.5, at.y());
    beam.closeSubpath();
    // The beam gets its own layer so that the blur softens its sides and not the scene.
    QImage b = canvas(img.width(), img.height());
    {
        QPainter bp(&b);
        bp.setRenderHint(QPainter::Antialiasing);
        bp.fillPath(beam, pillar);
    }
    blur(b, 3);
    p.drawImage(0, 0, b);
    QRadialGradient g(at, 46);
    g.setColorAt(0.0, QColor(230, 250, 255, 255));
    g.setColorAt(0.08, QColor(140, 220, 255, 220));
    g.setColorAt(0.3, QColor(40, 140, 255, 70));
    g.setColorAt(1.0, QColor(0, 40, 120, 0));
    p.setPen(Qt::NoPen);
    p.setBrush(g);
    p.drawEllipse(at, 46, 46);
    // Horizontal lens streak.
    QLinearGradient s(at.x() - 70, 0, at.x() + 70, 0);
    s.setColorAt(0, QColor(60, 160, 255, 0));
    s.setColorAt(0.5, QColor(170, 230, 255, 160));
    s.setColorAt(1, QColor(60, 160, 255, 0));
    p.setBrush(s);
    p.drawEllipse(at, 70, 1.2);
}

// Returns the height of the cliff's edge in a column, interpolated between the outline's points
// and shifted by the difference between top and 196. Outside 380 to 690 it returns 999, which
// loses when the caller takes the minimum.
double crag(int x, double top) {
    static const QPointF outline[] = {{380, 300}, {396, 282}, {404, 264}, {418, 248}, {414, 238}, {428, 224},
                                      {424, 214}, {438, 204}, {440, 198}, {616, 198}, {620, 206}, {632, 214},
                                      {628, 226}, {646, 240}, {652, 258}, {668, 272}, {690, 300}};
    const size_t n = std::size(outline);
    if (x <= outline[0].x() || x >= outline[n - 1].x()) {
        return 999;
    }
    for (size_t i = 1; i < n; ++i) {
        // The first point at or beyond x ends the segment. Where the outline steps back, this
        // leaves a ledge: column 418 gives 248, but 419 lies between 414 and 428 and gives 233.
        // The backward segments are not chosen, so the division has a positive width.
        if (x <= outline[i].x()) {
            const double t = (x - outline[i - 1].x()) / (outline[i].x() - outline[i - 1].x());
            return outline[i - 1].y() + (outline[i].y() - outline[i - 1].y()) * t + (top - 196);
        }
    }
    return 999;
}

// A path of lanterns winding down the cliff, and the citadel's light on the mist around it.
void lanterns(QImage& img) {
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    p.setCompositionMode(QPainter::CompositionMode_Screen);
    QRadialGradient warm(QPointF(528, 196), 150);
    warm.setColorAt(0, QColor(255, 140, 60, 34));
    warm.setColorAt(1, QColor(255, 140, 60, 0));
    p.fillRect(img.rect(), warm);
    // The points zigzag down the left side of the crag, so they have to follow its outline in
    // crag.
    const QPointF path[] = {{446, 208}, {458, 218}, {436, 228}, {448, 238},
                            {426, 248}, {438, 258}, {414, 268}};
    QImage glow = canvas(img.width(), img.height());
    QPainter gp(&glow);
    gp.setRenderHint(QPainter::Antialiasing);
    for (const QPointF& at : path) {
        gp.setPen(Qt::NoPen);
        gp.setBrush(QColor(255, 170, 80, 200));
        gp.drawEllipse(at, 3, 3);
    }
    // The painter must let go of the layer before blur changes it.
    gp.end();
    blur(glow, 6);
    p.setCompositionMode(QPainter::CompositionMode_Plus);
    p.drawImage(0, 0, glow);
    p.setCompositionMode(QPainter::CompositionMode_SourceOver);
    for (const QPointF& at : path) {
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(255, 214, 150));
        p.drawEllipse(at, 0.9, 0.9);
    }
}

// Appends a trunk and seven tiers to the caller's path, from the widest at the bottom to the tip.
// The parts overlap, so the caller must fill with the winding rule. It continues the caller's
// random sequence.
void tree(QPainterPath& path, double x, double baseY, double height, Random& rnd) {
    const double w = height * 0.32;
    const int tiers = 7;
    path.addRect(QRectF(x - 1, baseY - height * 0.15, 2, height * 0.15 + 2));
    for (int i = 0; i < tiers; ++i) {
        const double t0 = static_cast<double>(i) / tiers;
        // The lowest tier spans 0.08 to 0.25 of the height and the next one begins at 0.21, so no
        // gap shows between them.
        const double top = baseY - height * (0.12 + 0.88 * (t0 + 1.0 / tiers));
        const double bottom = baseY - height * (0.08 + 0.88 * t0);
        // The tiers narrow from the full width to about 0.27 of it at the top, with some random
        // variation.
        const double half = w * (1.0 - t0 * 0.85) * rnd.uniform(0.85, 1.1);
        QPainterPath tier;
        tier.moveTo(x, top - 2);
        tier.lineTo(x + half, bottom + rnd.uniform(-1, 1.5));
        tier.lineTo(x + half * 0.4, bottom - 1.5);
        tier.lineTo(x, bottom);
        tier.lineTo(x - half * 0.4, bottom - 1.5);
        tier.lineTo(x - half, bottom + rnd.uniform(-1, 1.5));
        tier.closeSubpath();
        path.addPath(tier);
    }
}

}  // namespace

QImage drawScene(int w, int h) {
    // A 32-bit format is required, as the helpers address pixels as QRgb.
    QImage img(w, h, QImage::Format_ARGB32_Premultiplied);
    img.fill(Qt::black);
    const QPointF moon(226, 74);
    sky(img);
    aurora(img);
    stars(img, moon);
    moonAndHalo(img, moon, 27);
    clouds(img, moon);

    // Each range that follows has a lower baseline, smaller peaks and darker colours, which
    // together give the depth.
    const auto far = ridge(w, 210, 100, 105, 105);
    fillRange(img, far, QColor(86, 80, 138), QColor(38, 34, 76), 70, moon, 1);
    rimLight(img, far, moon, QColor(200, 190, 255), 0.9);
    {
        // Kept in a block so that this painter ends before the next helpers write to the image and
        // open painters of their own.
        QPainter p(&img);
        mist(p, w, 204, 22, QColor(150, 110, 170, 120), 3);
    }
    const auto mid = ridge(w, 236, 52, 70, 202);
    fillRange(img, mid, QColor(52, 46, 96), QColor(22, 20, 48), 45, moon, 2);
    rimLight(img, mid, moon, QColor(170, 160, 240), 0.8);
    {
        QPainter p(&img);
        mist(p, w, 240, 16, QColor(130, 100, 160, 120), 4);
    }
    const double waterline = 252;
    // Mirrors what has been painted so far: sky, ranges and mist. Whatever follows, such as the
    // citadel, has no reflection.
    lake(img, waterline, moon);

    // The near shore, and the citadel's cliff rising out of it; the water shows in between.
    auto nearR = ridge(w, 292, 34, 60, 303);
    const double cliffTop = 196;
    for (int x = 0; x <= w; ++x) {
        // The crag under the walls: ledges and buttresses, roughened along its edge.
        double cliff = crag(x, cliffTop) + 3 * (fbm(static_cast<float>(x) / 4.0f, 0.3f, 9, 3) - 0.5);
        // Columns 439 to 617 get almost level ground, enough to carry the walls, which run from
        // 444 to 614.
        if (std::abs(x - 528.0) < 90) {
            cliff = cliffTop + 3 * fbm(static_cast<float>(x) / 6.0f, 0.7f, 8, 3);
        }
        // The far bank of the lake, low on the left.
        const double bank =
            262 + 10 * fbm(static_cast<float>(x) / 30.0f, 0.2f, 12, 3) + std::max(0.0, 140.0 - x) * 0.35;
        // The smallest y is the highest ground, and that wins. At column 528 it is the cliff near
        // 196; at 300 both cliff and bank are out of play at about 999, so the lowered ridge
        // remains.
        nearR[static_cast<size_t>(x)] =
            std::min({nearR[static_cast<size_t>(x)] + 8, cliff, x < 150 ? bank : 999.0});
    }
    fillRange(img, nearR, QColor(34, 30, 62), QColor(9, 8, 20), 60, moon, 3, 0.5);
    rimLight(img, nearR, moon, QColor(140, 130, 210), 0.6);
    // Two pixels lower than the cliff's edge, so that the walls reach into the uneven ground and
    // don't float above it.
    citadel(img, cliffTop + 2, moon);
    lanterns(img);
    beacon(img, QPointF(521.7, 79));
    {
        // This painter stays open to the end, so helpers that open their own painter on the image
        // can't be called from here on.
        QPainter p(&img);
        p.setRenderHint(QPainter::Antialiasing);
        mist(p, w, 266, 16, QColor(110, 90, 150, 110), 5);

        // Dark pines framing the view, nearest of all.
        Random rnd(31);
        QPainterPath pines;
        for (int i = 0; i < 16; ++i) {
            const double x = rnd.uniform(-10, 170);
            // The pines shrink towards the middle to keep the view open: 80 to 150 high at x =
            // -10, but only 45 to 67 at 170.
            tree(pines, x, h + 4, rnd.uniform(50, 120) * (1.0 - (x + 10) / 260.0) + 30, rnd);
        }
        for (int i = 0; i < 12; ++i) {
            const double x = w - rnd.uniform(-10, 120);
            tree(pines, x, h + 4, rnd.uniform(40, 95) * (1.0 - (w - x + 10) / 220.0) + 28, rnd);
        }
        auto ground = ridge(w, h - 6, 14, 40, 404);
        QPainterPath groundPath = below(ground, h);
        groundPath.addPath(pines);
        // Ground and trees overlap in one path, so the winding rule is needed to merge them into
        // one silhouette.
        groundPath.setFillRule(Qt::WindingFill);
        p.fillPath(groundPath, QColor(6, 6, 14));
        mist(p, w, h - 4, 26, QColor(90, 80, 140, 150), 6);

        // Embers drifting up from the citadel's fires.
        QImage embers = canvas(w, h);
        {
            QPainter ep(&embers);
            ep.setRenderHint(QPainter::Antialiasing);
            Random er(77);
            for (int i = 0; i < 36; ++i) {
                const double x = er.uniform(380, 700);
                const double y = er.uniform(110, 280);
                const double r = er.uniform(0.6, 1.6);
                ep.setPen(Qt::NoPen);
                ep.setBrush(QColor(255, static_cast<int>(er.uniform(120, 200)), 60,
                                   static_cast<int>(er.uniform(90, 220))));
                ep.drawEllipse(QPointF(x, y), r, r);
            }
        }
        // blur works on the image it is given, so the glow needs a copy; the sharp embers are
        // drawn over it.
        QImage emberGlow = embers.copy();
        blur(emberGlow, 5);
        p.setCompositionMode(QPainter::CompositionMode_Plus);
        p.drawImage(0, 0, emberGlow);
        p.drawImage(0, 0, emberGlow);
        p.drawImage(0, 0, embers);
        p.setCompositionMode(QPainter::CompositionMode_SourceOver);

        // Vignette: the eye goes to the citadel and the moon.
        QRadialGradient v(QPointF(w * 0.5, h * 0.45), w * 0.62);
        v.setColorAt(0.55, QColor(0, 0, 0, 0));
        v.setColorAt(1.0, QColor(0, 0, 8, 150));
        p.fillRect(0, 0, w, h, v);
    }
    return img;
}

}  // namespace skin
