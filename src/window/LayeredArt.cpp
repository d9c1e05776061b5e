#include "window/LayeredArt.h"

namespace korvalen {

namespace {

// MulDiv(value, alpha, 255): the exact product, rounded half away from zero.
int scaled(int value, int alpha) {
    return (value * alpha * 2 + 255) / 510;
}

}  // namespace

QImage premultipliedArt(const QImage& picture) {
    const QImage source = picture.convertToFormat(QImage::Format_ARGB32);
    QImage out(source.size(), QImage::Format_ARGB32_Premultiplied);
    for (int y = 0; y < source.height(); ++y) {
        const auto* from = reinterpret_cast<const QRgb*>(source.constScanLine(y));
        auto* to = reinterpret_cast<QRgb*>(out.scanLine(y));
        for (int x = 0; x < source.width(); ++x) {
            const QRgb p = from[x];
            const int a = qAlpha(p);
            to[x] = qRgba(scaled(qRed(p), a), scaled(qGreen(p), a), scaled(qBlue(p), a), a);
        }
    }
    return out;
}

}  // namespace korvalen
