#include "window/WindowLog.h"

namespace korvalen {

// Debug lines (what the player reads, first frames) only when QT_LOGGING_RULES asks for them.
Q_LOGGING_CATEGORY(lcWindow, "korvalen.window", QtInfoMsg)

}  // namespace korvalen
