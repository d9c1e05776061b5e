// The skin layer's diagnostics (the image pack): category "korvalen.skin".
#pragma once

#include <QLoggingCategory>

namespace korvalen {

Q_DECLARE_LOGGING_CATEGORY(lcSkin)

}  // namespace korvalen
