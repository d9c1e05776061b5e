// Geometry and drawing routines shared between the background and the controls' pictures.
#pragma once

#include <QColor>
#include <QFont>
#include <QImage>
#include <QPainterPath>
#include <QRectF>

namespace skin {

// The frame, the window into the landscape and the control deck.
constexpr QRectF frameRect{12, 132, 776, 456};
constexpr QRectF sceneRect{28, 148, 744, 296};
constexpr QRectF deckRect{28, 452, 744, 120};

// The two troughs of the bars, in window coordinates.
constexpr QRectF fileTrough{262, 487, 263, 13};
constexpr QRectF totalTrough{262, 515, 263, 15};

enum class Fill { Arcane, Ember };

// The background without the bars' glass; the bars' own pictures are cut from it.
QImage drawBase();
// The same with both troughs filled completely.
QImage fillTroughs(const QImage& base);
// The glass and bezel laid over a trough, as a picture of the bar's size.
QImage drawBarDecoration(QRect bar, QRectF trough);
QImage drawPeak(Fill fill);

QFont englishFont(qreal pixelSize);
QFont arabicFont(qreal pixelSize);

QPainterPath chamfered(const QRectF& r, qreal cut);
QPainterPath startShape(const QRectF& r);

// Gold: a vertical gradient of polished metal between y0 and y1.
QLinearGradient gold(qreal y0, qreal y1, double brightness = 1.0);

}  // namespace skin
