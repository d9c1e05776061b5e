// The launcher's skin: where every picture sits in the 800 x 600 window, and the routines that
// draw them.
#pragma once

#include <QImage>
#include <QMap>
#include <QRect>
#include <QString>

namespace skin {

// Places of the window's controls (left, top, width, height).
namespace place {
constexpr QRect background{0, 0, 800, 599};
constexpr QRect fileProgress{254, 481, 279, 26};
constexpr QRect closeBtn{724, 161, 13, 11};
constexpr QRect totalProgress{254, 507, 279, 30};
constexpr QRect minBtn{706, 183, 13, 11};
constexpr QRect websiteBtn{705, 396, 27, 26};
constexpr QRect forumBtn{8, 8, 121, 21};
constexpr QRect fbBtn{705, 365, 27, 26};
constexpr QRect cpBtn{8, 35, 121, 21};
constexpr QRect downloadStatus{278, 468, 233, 12};
constexpr QRect startBtn{622, 460, 146, 109};
constexpr QRect fullCheckBtn{105, 483, 120, 31};
constexpr QRect lblStatus{225, 535, 344, 15};
constexpr QRect engBtn{689, 50, 19, 12};
constexpr QRect secondlangBtn{714, 50, 19, 12};
constexpr QRect speedStatus{548, 468, 51, 12};
constexpr QRect cancelBtn{105, 520, 120, 31};
}  // namespace place

// The label colours the form declares.
constexpr unsigned statusColour = 0x878a85;  // lblStatus
constexpr unsigned sizeColour = 0x757773;    // downloadStatus, speedStatus

// Face names of the two fonts, as the font entries of the string table give them.
inline const QString englishFace = QStringLiteral("Trajan Pro");
inline const QString arabicFace = QStringLiteral("Neckar");

// Every picture of the skin by its file name relative to the skin folder:
// "form/<name>.png" for the form's own pictures, "pack/<id>.png" for the image pack.
using Pictures = QMap<QString, QImage>;

Pictures drawSkin();

// The background of the window: the sky, the citadel, the frame and the control deck.
QImage drawBackground();
QImage drawScene(int w, int h);

}  // namespace skin
