// The platform layer's one logging category for diagnostics on stderr ("korvalen.platform").
// Defined here, inline, so that each of the layer's targets shares the one category.
#pragma once

#include <QLoggingCategory>

namespace korvalen {

inline const QLoggingCategory& lcPlatform() {
    static const QLoggingCategory category("korvalen.platform");
    return category;
}

}  // namespace korvalen
