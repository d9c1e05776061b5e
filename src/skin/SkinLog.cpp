/*
 * Holds the one definition behind the category that SkinLog.h declares.
 */
#include "skin/SkinLog.h"

namespace korvalen {

Q_LOGGING_CATEGORY(lcSkin, "korvalen.skin")

}  // namespace korvalen
