// Small image effects for drawing the skin: blur, noise, glow, text outlines.
#pragma once

#include <QColor>
#include <QFont>
#include <QImage>
#include <QPainterPath>
#include <QString>

#include <cstdint>
#include <vector>

namespace skin {

// A transparent premultiplied canvas.
QImage canvas(int w, int h);

// Gaussian-like blur (three box passes) of a premultiplied image, in place.
void blur(QImage& image, int radius);

// Smooth value noise in [0, 1]; fbm sums octaves of it.
float noise(float x, float y, std::uint32_t seed);
float fbm(float x, float y, std::uint32_t seed, int octaves);

// Deterministic random numbers, so every build draws the same pictures.
class Random {
public:
    explicit Random(std::uint32_t seed) : state(seed * 2654435761u + 1u) {}
    std::uint32_t next();
    double uniform();  // [0, 1)
    double uniform(double lo, double hi) { return lo + (hi - lo) * uniform(); }

private:
    std::uint64_t state;
};

// Paints path, blurred by radius, in colour; the result is laid under or over other layers.
QImage glowOf(const QPainterPath& path, QSize size, const QColor& colour, int radius);

// The outline of text as a path, with extra letter spacing, its baseline centred at centre.
QPainterPath textPath(const QString& text, const QFont& font, QPointF centre, qreal letterSpacing = 0);

// The foreground window treats pure white as see-through: no drawn pixel may be exactly white.
void avoidKeyWhite(QImage& image);

bool isOpaque(const QImage& image);

// Gives picture the faintest alpha (1 of 255, black) wherever it is fully transparent and one of
// others is not. The window takes its shape from a button's picture once, while the button shows
// its disabled picture; so that the shape holds the glow of the other states, the disabled
// picture carries their footprint.
void keepFootprint(QImage& picture, const std::vector<QImage>& others);

// Saves as 8-bit RGBA (or RGB when opaque is set); throws on failure.
void savePng(const QImage& image, const QString& path, bool opaque = false);

QColor mix(const QColor& a, const QColor& b, double t);

}  // namespace skin
