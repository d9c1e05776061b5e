// Diagnostics of the launcher's window layer (stderr; never shown to the player).
#pragma once

#include <QLoggingCategory>

namespace korvalen {

Q_DECLARE_LOGGING_CATEGORY(lcWindow)

}  // namespace korvalen
