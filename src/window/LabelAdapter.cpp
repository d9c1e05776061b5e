/*
 * Forwards each call to the wrapped QLabel and its Tag without keeping a copy, so changes made
 * directly on the label are seen too.
 */
#include "window/LabelAdapter.h"

#include <QLabel>

#include "window/ControlTag.h"
#include "window/WindowLog.h"

namespace korvalen {

QString LabelAdapter::caption() const {
    return label_.text();
}

void LabelAdapter::setCaption(const QString& caption) {
    label_.setText(caption);
    qCDebug(lcWindow).noquote() << label_.objectName() + QLatin1Char(':') << caption;
}

int LabelAdapter::tag() const {
    return Tag(label_);
}

void LabelAdapter::setTag(int tag) {
    SetTag(label_, tag);
}

}  // namespace korvalen
