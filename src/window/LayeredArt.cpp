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
    // Out of the loops: QImage's accessors are calls into QtGui, and this runs before the first frame.
    const int width = source.width();
    const int height = source.height();
    for (int y = 0; y < height; ++y) {
        const auto* from = reinterpret_cast<const QRgb*>(source.constScanLine(y));
        auto* to = reinterpret_cast<QRgb*>(out.scanLine(y));
        for (int x = 0; x < width; ++x) {
            const QRgb p = from[x];
            const int a = qAlpha(p);
            to[x] = qRgba(scaled(qRed(p), a), scaled(qGreen(p), a), scaled(qBlue(p), a), a);
        }
    }
    return out;
}

}  // namespace korvalen
