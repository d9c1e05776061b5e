// The launcher's skin: the routines that draw its pictures, each to the size of the control of
// the form that shows it.
#pragma once

#include <QImage>
#include <QMap>
#include <QString>

#include "window/FormLayout.h"

namespace skin {

// Where every control sits, and what the form declares of it.
namespace form = korvalen::form;

// Face names of the two fonts, as the font entries of the string table give them.
inline const QString englishFace = QStringLiteral("Trajan Pro");
inline const QString arabicFace = QStringLiteral("Neckar");

// Every picture of the skin by its file name relative to the skin folder:
// "form/<name>.png" for the form's own pictures, "pack/<id>.png" for the image pack and
// "icon/<size>.png" for the launcher's icon.
using Pictures = QMap<QString, QImage>;

Pictures drawSkin();

// The background of the window: the sky, the citadel, the frame and the control deck.
QImage drawBackground();
QImage drawScene(int w, int h);

// The launcher's icon, size x size ("icon/<size>.png").
QImage drawIcon(int size);
inline constexpr int iconSizes[] = {48, 256};

}  // namespace skin
