/*
 * Supplies the pixel work behind the drawn pictures: blurred glows and centred text outlines,
 * repeatable noise and random numbers, colour mixing, and the last checks and saving of a finished
 * image. glowOf fills a path on a blank canvas and sends it through blur, which averages rows and
 * columns several times. fbm layers noise, and noise gets its values from an integer hash, so the
 * same coordinates and seed give the same result. Glows are drawn and blurred in premultiplied
 * pixels, while avoidKeyWhite moves an image to straight colours, so it belongs after the
 * painting.
 */
#include "Effects.h"

#include <QPainter>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <vector>

namespace skin {

QImage canvas(int w, int h) {
    QImage image(w, h, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    return image;
}

namespace {

// Averages each row or column over 2 * radius + 1 pixels with a running sum, so the work per pixel
// doesn't grow with the radius. Pixels outside the image count as transparent but still divide: 0,
// 90, 0 with radius 1 becomes 30, 30, 30.
void boxPass(QImage& image, int radius, bool horizontal) {
    const int w = image.width();
    const int h = image.height();
    const int lines = horizontal ? h : w;
    const int length = horizontal ? w : h;
    std::vector<std::uint32_t> line(static_cast<size_t>(length));
    const int window = 2 * radius + 1;
    for (int l = 0; l < lines; ++l) {
        auto at = [&](int i) -> QRgb& {
            return horizontal ? reinterpret_cast<QRgb*>(image.scanLine(l))[i]
                              : reinterpret_cast<QRgb*>(image.scanLine(i))[l];
        };
        for (int i = 0; i < length; ++i) {
            // The sums read from this copy, because pixels leaving the window have already been
            // overwritten in the image.
            line[static_cast<size_t>(i)] = at(i);
        }
        std::uint32_t sum[4] = {0, 0, 0, 0};
        auto add = [&](int i, int sign) {
            if (i < 0 || i >= length) {
                return;
            }
            const QRgb p = line[static_cast<size_t>(i)];
            const std::uint32_t c[4] = {
                static_cast<std::uint32_t>(qAlpha(p)), static_cast<std::uint32_t>(qRed(p)),
                static_cast<std::uint32_t>(qGreen(p)), static_cast<std::uint32_t>(qBlue(p))};
            for (int k = 0; k < 4; ++k) {
                sum[k] = sign > 0 ? sum[k] + c[k] : sum[k] - c[k];
            }
        };
        for (int i = -radius; i <= radius; ++i) {
            add(i, 1);
        }
        for (int i = 0; i < length; ++i) {
            // All channels share one divisor, so no colour can exceed its alpha and the pixels
            // stay validly premultiplied.
            at(i) = qRgba(static_cast<int>(sum[1] / window), static_cast<int>(sum[2] / window),
                          static_cast<int>(sum[3] / window), static_cast<int>(sum[0] / window));
            add(i - radius, -1);
            add(i + radius + 1, 1);
        }
    }
}

}  // namespace

void blur(QImage& image, int radius) {
    if (radius <= 0) {
        return;
    }
    if (image.format() != QImage::Format_ARGB32_Premultiplied) {
        image = image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    }
    // Three passes reach 3 * r pixels: radius 8 gives r 4 and a spread of 12. Radius 1 would halve
    // to 0, hence the minimum.
    const int r = std::max(1, radius / 2);
    for (int pass = 0; pass < 3; ++pass) {
        boxPass(image, r, true);
        boxPass(image, r, false);
    }
}

namespace {

float hash(int x, int y, std::uint32_t seed) {
    std::uint32_t h = static_cast<std::uint32_t>(x) * 374761393u +
                      static_cast<std::uint32_t>(y) * 668265263u + seed * 2246822519u;
    h = (h ^ (h >> 13)) * 1274126177u;
    h ^= h >> 16;
    // The low 24 bits fit a float exactly; dividing by their maximum gives 0 to 1, both included.
    return static_cast<float>(h & 0xffffff) / static_cast<float>(0xffffff);
}

}  // namespace

float noise(float x, float y, std::uint32_t seed) {
    // floor rather than a plain cast, so that -0.5 falls in cell -1 with a fraction of 0.5, not in
    // cell 0.
    const int xi = static_cast<int>(std::floor(x));
    const int yi = static_cast<int>(std::floor(y));
    const float fx = x - static_cast<float>(xi);
    const float fy = y - static_cast<float>(yi);
    const float sx = fx * fx * (3 - 2 * fx);
    const float sy = fy * fy * (3 - 2 * fy);
    const float a = hash(xi, yi, seed);
    const float b = hash(xi + 1, yi, seed);
    const float c = hash(xi, yi + 1, seed);
    const float d = hash(xi + 1, yi + 1, seed);
    return (a + (b - a) * sx) + ((c + (d - c) * sx) - (a + (b - a) * sx)) * sy;
}

float fbm(float x, float y, std::uint32_t seed, int octaves) {
    float sum = 0;
    float amp = 0.5f;
    float norm = 0;
    for (int o = 0; o < octaves; ++o) {
        sum += amp * noise(x, y, seed + static_cast<std::uint32_t>(o) * 17u);
        norm += amp;
        x *= 2.03f;
        y *= 2.03f;
        amp *= 0.5f;
    }
    // norm is the sum of the amplitudes, 0.875 for three octaves, and brings the result back to 0
    // to 1. octaves must be at least 1, or this divides 0 by 0.
    return sum / norm;
}

std::uint32_t Random::next() {
    state ^= state >> 12;
    state ^= state << 25;
    state ^= state >> 27;
    return static_cast<std::uint32_t>((state * 2685821657736338717ull) >> 32);
}

double Random::uniform() {
    return next() / 4294967296.0;
}

QImage glowOf(const QPainterPath& path, QSize size, const QColor& colour, int radius) {
    QImage image = canvas(size.width(), size.height());
    {
        QPainter p(&image);
        p.setRenderHint(QPainter::Antialiasing);
        p.fillPath(path, colour);
    }
    blur(image, radius);
    return image;
}

QPainterPath textPath(const QString& text, const QFont& font, QPointF centre, qreal letterSpacing) {
    QFont f = font;
    if (letterSpacing != 0) {
        f.setLetterSpacing(QFont::AbsoluteSpacing, letterSpacing);
    }
    QPainterPath path;
    path.addText(0, 0, f, text);
    // The box takes in descenders too, so a text that has them gets a higher baseline than one in
    // capitals.
    const QRectF box = path.boundingRect();
    // Centre the ink horizontally; put the baseline so the caps' ink is centred vertically.
    path.translate(centre.x() - box.center().x(), centre.y() - box.center().y());
    return path;
}

void avoidKeyWhite(QImage& image) {
    // Checked on straight colours: a faint white pixel is white once its alpha is divided out.
    if (image.format() != QImage::Format_ARGB32 && image.format() != QImage::Format_RGB32) {
        image = image.convertToFormat(QImage::Format_ARGB32);
    }
    for (int y = 0; y < image.height(); ++y) {
        auto* row = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < image.width(); ++x) {
            // Only the exact value changes, by one step in each channel, and alpha is kept.
            if ((row[x] & 0x00ffffffu) == 0x00ffffffu) {
                row[x] = (row[x] & 0xff000000u) | 0x00fefefeu;
            }
        }
    }
}

bool isOpaque(const QImage& image) {
    if (!image.hasAlphaChannel()) {
        return true;
    }
    const QImage argb = image.convertToFormat(QImage::Format_ARGB32);
    for (int y = 0; y < argb.height(); ++y) {
        const auto* row = reinterpret_cast<const QRgb*>(argb.constScanLine(y));
        for (int x = 0; x < argb.width(); ++x) {
            if (qAlpha(row[x]) != 255) {
                return false;
            }
        }
    }
    return true;
}

void savePng(const QImage& image, const QString& path, bool opaque) {
    const QImage out = image.convertToFormat(opaque ? QImage::Format_RGB32 : QImage::Format_ARGB32);
    if (!out.save(path, "png")) {
        throw std::runtime_error("cannot write " + path.toStdString());
    }
}

QColor mix(const QColor& a, const QColor& b, double t) {
    return QColor::fromRgbF(static_cast<float>(a.redF() + (b.redF() - a.redF()) * t),
                            static_cast<float>(a.greenF() + (b.greenF() - a.greenF()) * t),
                            static_cast<float>(a.blueF() + (b.blueF() - a.blueF()) * t),
                            static_cast<float>(a.alphaF() + (b.alphaF() - a.alphaF()) * t));
}

void keepFootprint(QImage& picture, const std::vector<QImage>& others) {
    picture = picture.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    for (const QImage& other : others) {
        const QImage o = other.convertToFormat(QImage::Format_ARGB32_Premultiplied);
        for (int y = 0; y < std::min(o.height(), picture.height()); ++y) {
            const auto* from = reinterpret_cast<const QRgb*>(o.constScanLine(y));
            auto* to = reinterpret_cast<QRgb*>(picture.scanLine(y));
            for (int x = 0; x < std::min(o.width(), picture.width()); ++x) {
                if (qAlpha(to[x]) == 0 && qAlpha(from[x]) != 0) {
                    // Black at alpha 1 is a valid premultiplied pixel. Once set, it is no longer
                    // fully transparent, so later images in others pass over it.
                    to[x] = qRgba(0, 0, 0, 1);
                }
            }
        }
    }
}

}  // namespace skin
