// The skin seen as the player sees it: every picture in its place in the 800 x 600 window, drawn
// by the real controls, and a sheet of every picture in every state.
#pragma once

#include <QString>

#include "Skin.h"

namespace skin {

Pictures loadSkin(const QString& dir);

enum class Language { English, Arabic };
// withHidden also shows the controls that the form declares hidden.
QImage composeWindow(const Pictures& pictures, Language language, bool withHidden);
QImage composeSheet(const Pictures& pictures);

}  // namespace skin
