// The Tag every control of the form carries: a number with no meaning to the control itself.
// The form gives it meaning: a non-zero Tag on a label or bar marks a drag area, the Tag of
// lblStatus names the text it shows, the Tag of a flag button is its language's base.
//
// Thread contract: GUI thread only, like the controls.
#pragma once

#include <QObject>
#include <QVariant>

namespace korvalen {

inline constexpr char kTagProperty[] = "Tag";

inline int Tag(const QObject& control) {
    return control.property(kTagProperty).toInt();
}

inline void SetTag(QObject& control, int tag) {
    control.setProperty(kTagProperty, tag);
}

}  // namespace korvalen
