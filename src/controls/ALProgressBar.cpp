#include "controls/ALProgressBar.h"

#include <QPainter>
#include <QVariant>

namespace korvalen {

namespace {

// The share of the bar that is filled. The product is taken in 128 bits: the same result as
// 64-bit arithmetic wherever that does not overflow, and no overflow at the far ends of the range.
int fillLength(qint64 position, qint64 min, qint64 max, int size) {
    const __int128 share =
        (static_cast<__int128>(position) - min) * size / (static_cast<__int128>(max) - min);
    return share > size ? size : static_cast<int>(share);
}

}  // namespace

TALProgressBar::TALProgressBar(QWidget* parent) : QWidget(parent), buffer(200, 20, QImage::Format_RGB32) {
    // Every paint covers the whole bar with the opaque buffer.
    setAttribute(Qt::WA_OpaquePaintEvent);
    resize(200, 20);
}

TALProgressBar::~TALProgressBar() = default;

QVariant TALProgressBar::streamDefault(const char* property) {
    const QByteArray name(property);
    if (name == "Direction") {
        return static_cast<int>(pdLeftToRight);
    }
    if (name == "DecorationOffsetX" || name == "DecorationOffsetY" || name == "PeakOffsetX" ||
        name == "PeakOffsetY") {
        return 0;
    }
    if (name == "Min" || name == "Max" || name == "Position") {
        return qint64{0};
    }
    return {};
}

void TALProgressBar::SetBackground(const QImage& image) {
    FBackground = image.convertToFormat(QImage::Format_RGB32);
    resize(FBackground.size());
    Paint();
}

void TALProgressBar::SetBar(const QImage& image) {
    FBar = image.convertToFormat(QImage::Format_RGB32);
    Paint();
}

void TALProgressBar::SetPeak(const QImage& image) {
    FPeak = image;
    Paint();
}

void TALProgressBar::SetDecoration(const QImage& image) {
    FDecoration = image;
    Paint();
}

void TALProgressBar::SetPeakX(int value) {
    FPeakOffsetX = value;
    Paint();
}

void TALProgressBar::SetPeakY(int value) {
    FPeakOffsetY = value;
    Paint();
}

void TALProgressBar::SetDecorX(int value) {
    FDecorationOffsetX = value;
    Paint();
}

void TALProgressBar::SetDecorY(int value) {
    FDecorationOffsetY = value;
    Paint();
}

void TALProgressBar::SetMin(qint64 value) {
    FMin = value;
    Paint();
}

void TALProgressBar::SetMax(qint64 value) {
    FMax = value;
    Paint();
}

void TALProgressBar::SetPosition(qint64 value) {
    FPosition = value;
    Paint();
}

void TALProgressBar::SetProgressDirection(TProgressDirection value) {
    FDirection = value;
    Paint();
}

void TALProgressBar::Paint() {
    compose();
    if (isVisible()) {
        repaint();
    }
}

void TALProgressBar::compose() {
    const int w = width();
    const int h = height();
    if (buffer.size() != QSize(w, h)) {
        buffer = QImage(w, h, QImage::Format_RGB32);
    }
    // What no picture covers is black.
    buffer.fill(Qt::black);
    if (w <= 0 || h <= 0) {
        return;
    }
    QPainter painter(&buffer);
    if (!FBackground.isNull()) {
        painter.drawImage(0, 0, FBackground);
    }

    if (FPosition > FMin && FMax > FMin) {
        const bool horizontal = FDirection == pdLeftToRight || FDirection == pdRightToLeft;
        const int size = horizontal ? w : h;
        const int fill = fillLength(FPosition, FMin, FMax, size);
        QRect r;  // left, top, right, bottom; right and bottom exclusive
        int edge = 0;
        switch (FDirection) {
            case pdLeftToRight:
                r = QRect(QPoint(0, 0), QPoint(fill - 1, h - 1));
                edge = fill;
                break;
            case pdRightToLeft:
                r = QRect(QPoint(w - fill, 0), QPoint(w - 1, h - 1));
                edge = w - fill;
                break;
            case pdTopToBottom:
                r = QRect(QPoint(0, 0), QPoint(w - 1, fill - 1));
                edge = fill;
                break;
            case pdBottomToTop:
                r = QRect(QPoint(0, h - fill), QPoint(w - 1, h - 1));
                edge = h - fill;
                break;
        }
        // The bar is revealed in place: a one-to-one copy of the same rectangle, never scaled.
        if (fill > 0 && !FBar.isNull()) {
            painter.setCompositionMode(QPainter::CompositionMode_Source);
            painter.drawImage(r.topLeft(), FBar, r);
            painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
        }

        if (!FPeak.isNull() && FPosition < FMax) {
            const int pw = FPeak.width();
            const int ph = FPeak.height();
            int left, top, right, bottom;
            // Each bound on its own, so an odd size comes out a pixel smaller than the picture.
            if (horizontal) {
                left = edge - pw / 2 + FPeakOffsetX;
                top = (h - ph) / 2 + FPeakOffsetY;
                right = edge + pw / 2 + FPeakOffsetX;
                bottom = (h + ph) / 2 + FPeakOffsetY;
            } else {
                left = (w - pw) / 2 + FPeakOffsetX;
                top = edge - ph / 2 + FPeakOffsetY;
                right = (w + pw) / 2 + FPeakOffsetX;
                bottom = edge + ph / 2 + FPeakOffsetY;
            }
            if (right > left && bottom > top) {
                painter.setRenderHint(QPainter::SmoothPixmapTransform);
                painter.drawImage(QRect(left, top, right - left, bottom - top), FPeak);
            }
        }
    }

    if (!FDecoration.isNull()) {
        painter.drawImage(FDecorationOffsetX, FDecorationOffsetY, FDecoration);
    }
}

void TALProgressBar::paintEvent(QPaintEvent*) {
    // A resize from outside a setter leaves the last composition stale.
    if (buffer.size() != size()) {
        compose();
    }
    QPainter painter(this);
    painter.drawImage(0, 0, buffer);
}

}  // namespace korvalen
