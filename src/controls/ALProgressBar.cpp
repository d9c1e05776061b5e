#include "controls/ALProgressBar.h"

#include <QPainter>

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

void TALProgressBar::SetBackground(const QImage& image) {
    background = image.convertToFormat(QImage::Format_RGB32);
    resize(background.size());
    Paint();
}

void TALProgressBar::SetBar(const QImage& image) {
    bar = image.convertToFormat(QImage::Format_RGB32);
    Paint();
}

void TALProgressBar::SetPeak(const QImage& image) {
    peak = image;
    Paint();
}

void TALProgressBar::SetDecoration(const QImage& image) {
    decoration = image;
    Paint();
}

void TALProgressBar::SetPeakX(int value) {
    peakOffsetX = value;
    Paint();
}

void TALProgressBar::SetPeakY(int value) {
    peakOffsetY = value;
    Paint();
}

void TALProgressBar::SetDecorX(int value) {
    decorationOffsetX = value;
    Paint();
}

void TALProgressBar::SetDecorY(int value) {
    decorationOffsetY = value;
    Paint();
}

void TALProgressBar::SetMin(qint64 value) {
    min = value;
    Paint();
}

void TALProgressBar::SetMax(qint64 value) {
    max = value;
    Paint();
}

void TALProgressBar::SetPosition(qint64 value) {
    position = value;
    Paint();
}

void TALProgressBar::SetProgressDirection(TProgressDirection value) {
    direction = value;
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
    if (!background.isNull()) {
        painter.drawImage(0, 0, background);
    }

    if (position > min && max > min) {
        const bool horizontal = direction == pdLeftToRight || direction == pdRightToLeft;
        const int size = horizontal ? w : h;
        const int fill = fillLength(position, min, max, size);
        QRect r;  // left, top, right, bottom; right and bottom exclusive
        int edge = 0;
        switch (direction) {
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
        if (fill > 0 && !bar.isNull()) {
            painter.setCompositionMode(QPainter::CompositionMode_Source);
            painter.drawImage(r.topLeft(), bar, r);
            painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
        }

        if (!peak.isNull() && position < max) {
            const int pw = peak.width();
            const int ph = peak.height();
            int left, top, right, bottom;
            // Each bound on its own, so an odd size comes out a pixel smaller than the picture.
            if (horizontal) {
                left = edge - pw / 2 + peakOffsetX;
                top = (h - ph) / 2 + peakOffsetY;
                right = edge + pw / 2 + peakOffsetX;
                bottom = (h + ph) / 2 + peakOffsetY;
            } else {
                left = (w - pw) / 2 + peakOffsetX;
                top = edge - ph / 2 + peakOffsetY;
                right = (w + pw) / 2 + peakOffsetX;
                bottom = edge + ph / 2 + peakOffsetY;
            }
            if (right > left && bottom > top) {
                painter.setRenderHint(QPainter::SmoothPixmapTransform);
                painter.drawImage(QRect(left, top, right - left, bottom - top), peak);
            }
        }
    }

    if (!decoration.isNull()) {
        painter.drawImage(decorationOffsetX, decorationOffsetY, decoration);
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
