// A label of the form as the update run sees it: its caption and its Tag.
//
// Thread contract: GUI thread only; the run reaches it through its hand-overs.
#pragma once

#include "update/RunViews.h"

class QLabel;

namespace korvalen {

class LabelAdapter : public LabelView {
public:
    explicit LabelAdapter(QLabel& label) : label_(label) {}

    QString caption() const override;
    // Logged at debug level of korvalen.window, so that what the player reads can be followed.
    void setCaption(const QString& caption) override;
    int tag() const override;
    void setTag(int tag) override;

private:
    QLabel& label_;
};

}  // namespace korvalen
