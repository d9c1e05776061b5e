// The buttons' pictures and the flags.
#pragma once

#include <QColor>
#include <QFont>
#include <QImage>
#include <QString>

namespace skin {

enum class State { Up, Over, Down, Dis };

QImage drawPlaqueButton(QSize size, const QString& text, const QFont& font, State s, const QColor& tint,
                        qreal letterSpacing);
QImage drawStartButton(const QString& text, const QFont& font, State s, qreal letterSpacing);
// The close and minimise buttons: opaque, drawn over the background that lies beneath them.
QImage drawWindowButton(const QImage& under, bool close, State s);
QImage drawRoundButton(bool globe, State s);
QImage drawUnionFlag(QSize size);
QImage drawEmiratesFlag(QSize size);

}  // namespace skin
