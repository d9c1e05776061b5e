#include "window/WindowLog.h"

namespace korvalen {

Q_LOGGING_CATEGORY(lcWindow, "korvalen.window")

}  // namespace korvalen
