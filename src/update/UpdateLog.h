// The update layer's one logging category for diagnostics on stderr ("korvalen.update"): why a
// run, a download, an extraction or a self-update ended as it did. The player sees only the
// system's own texts; this is for whoever reads the terminal or the journal.
#pragma once

#include <QLoggingCategory>

namespace korvalen {

inline const QLoggingCategory& lcUpdate() {
    static const QLoggingCategory category("korvalen.update");
    return category;
}

}  // namespace korvalen
