// The shapes the two windows take from their pictures and controls, computed once at creation.
//
// Thread contract: GUI thread only (they read widgets).
#pragma once

#include <QImage>
#include <QRegion>

class QWidget;

namespace korvalen {

// The foreground's region: the union of the bounds of the visible controls other than the
// background picture, in the order of the form's children; for a picture button whose shown
// picture has an alpha channel, each of its pixels with alpha 0 is then taken out again (XOR).
QRegion foregroundRegion(const QWidget& form);

// The drag mask of the foreground: 8 bits per pixel, the form's size, 0 everywhere but the bounds
// of the visible controls with a non-zero Tag that are not picture buttons (255 there).
QImage dragMask(const QWidget& form);

// The pixels of a picture whose alpha is not 0. A layered window takes neither drawing nor the
// pointer where its picture is fully transparent; the region gives the background window the same.
QRegion visiblePixels(const QImage& picture);

}  // namespace korvalen
