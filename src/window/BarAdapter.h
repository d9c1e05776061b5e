// A progress bar of the form as the update run sees it: its 64-bit Max and Position.
//
// Thread contract: changed on the GUI thread only, through the run's hand-overs. max() is also
// read by the update thread between hand-overs, which it waits for, so that read never meets a
// write.
#pragma once

#include "controls/ALProgressBar.h"
#include "update/RunViews.h"

namespace korvalen {

class BarAdapter : public BarView {
public:
    explicit BarAdapter(TALProgressBar& bar) : bar_(bar) {}

    qint64 max() const override { return bar_.Max(); }
    void setMax(qint64 max) override { bar_.SetMax(max); }
    qint64 position() const override { return bar_.Position(); }
    void setPosition(qint64 position) override { bar_.SetPosition(position); }

private:
    TALProgressBar& bar_;
};

}  // namespace korvalen
