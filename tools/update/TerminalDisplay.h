// The update run's views in a terminal: on a terminal a live display (status line, size line,
// speed, both bars); elsewhere one line on stderr for each change of the status line.
//
// Thread contract: GUI thread only, like the window's controls.
#pragma once

#include <QString>
#include <QStringList>

#include "common/TerminalProgress.h"

#include "update/ErrorBox.h"
#include "update/RunViews.h"

namespace korvalen {

class TerminalDisplay {
public:
    explicit TerminalDisplay(bool live);

    LabelView& statusLabel() { return status_; }
    LabelView& sizeLabel() { return size_; }
    LabelView& speedLabel() { return speed_; }
    BarView& fileBar() { return fileBar_; }
    BarView& totalBar() { return totalBar_; }
    ButtonView& startButton() { return start_; }
    ButtonView& fullCheckButton() { return fullCheck_; }
    ErrorBox& errorBox() { return errorBox_; }

    // Draws the last state once more and leaves the cursor below the display.
    void close();

private:
    class Label : public LabelView {
    public:
        Label(TerminalDisplay& display, bool isStatus) : display_(display), isStatus_(isStatus) {}
        QString caption() const override { return caption_; }
        void setCaption(const QString& caption) override;
        int tag() const override { return tag_; }
        void setTag(int tag) override { tag_ = tag; }

    private:
        TerminalDisplay& display_;
        bool isStatus_;
        QString caption_;
        int tag_ = 1;
    };
    class Bar : public BarView {
    public:
        explicit Bar(TerminalDisplay& display) : display_(display) {}
        qint64 max() const override { return max_; }
        void setMax(qint64 max) override;
        qint64 position() const override { return position_; }
        void setPosition(qint64 position) override;

    private:
        TerminalDisplay& display_;
        qint64 max_ = 100;
        qint64 position_ = 0;
    };
    class Button : public ButtonView {
    public:
        bool isEnabled() const override { return enabled_; }
        void setEnabled(bool enabled) override { enabled_ = enabled; }

    private:
        bool enabled_ = false;
    };
    class Box : public ErrorBox {
    public:
        void showError(const QString& text, const QString& caption) override;
    };

    void changed(bool statusChanged);
    QStringList lines() const;

    bool live_;
    TerminalProgress progress_;
    Label status_{*this, true};
    Label size_{*this, false};
    Label speed_{*this, false};
    Bar fileBar_{*this};
    Bar totalBar_{*this};
    Button start_;
    Button fullCheck_;
    Box errorBox_;
};

}  // namespace korvalen
