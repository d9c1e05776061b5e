/*
 * Holds a picture and paints it unscaled, resizing the widget to fit when autosizing is on.
 */
#include "controls/Image.h"

#include <QPainter>

namespace korvalen {

TImage::TImage(QWidget* parent) : QWidget(parent) {}

TImage::~TImage() = default;

void TImage::SetPicture(const QImage& image) {
    picture = image;
    if (autoSize) {
        resize(picture.size());
    }
    // A picture of the same size causes no resize, so the repaint is requested explicitly.
    update();
}

void TImage::SetAutoSize(bool value) {
    autoSize = value;
    if (autoSize) {
        resize(picture.size());
    }
}

void TImage::paintEvent(QPaintEvent*) {
    if (picture.isNull()) {
        return;
    }
    QPainter painter(this);
    painter.drawImage(0, 0, picture);
}

}  // namespace korvalen
