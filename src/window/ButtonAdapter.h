// A picture button of the form as the update run sees it: its own enabled state.
//
// Thread contract: GUI thread only; the run reaches it through its hand-overs.
#pragma once

#include "controls/ImgBtn.h"
#include "update/RunViews.h"
#include "window/WindowLog.h"

namespace korvalen {

class ButtonAdapter : public ButtonView {
public:
    explicit ButtonAdapter(TImgBtn& button) : button_(button) {}

    bool isEnabled() const override { return button_.Enabled(); }
    void setEnabled(bool enabled) override {
        button_.SetEnabled(enabled);
        qCDebug(lcWindow).noquote() << button_.objectName() + QLatin1Char(':')
                                    << (enabled ? "enabled" : "disabled");
    }

private:
    TImgBtn& button_;
};

}  // namespace korvalen
