// The background window's picture as a layered window shows it: per-pixel alpha, each colour
// multiplied by its alpha and rounded to nearest (colour * alpha / 255), alpha kept.
//
// Thread contract: a pure function.
#pragma once

#include <QImage>

namespace korvalen {

// Format_ARGB32_Premultiplied, the picture's size.
QImage premultipliedArt(const QImage& picture);

}  // namespace korvalen
