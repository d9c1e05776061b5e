/*
 * Turns changes of the labels and bars into terminal output. Each setter stores its value and then
 * reports to the display, which redraws all lines when live and otherwise prints just new,
 * non-empty status captions.
 */
#include "TerminalDisplay.h"

#include <cstdio>

namespace korvalen {

TerminalDisplay::TerminalDisplay(bool live) : live_(live) {}

void TerminalDisplay::Label::setCaption(const QString& caption) {
    // Compared before the old caption is overwritten; setting the same status again prints no
    // second line.
    const bool differs = caption != caption_;
    caption_ = caption;
    display_.changed(isStatus_ && differs);
}

void TerminalDisplay::Bar::setMax(qint64 max) {
    max_ = max;
    display_.changed(false);
}

void TerminalDisplay::Bar::setPosition(qint64 position) {
    position_ = position;
    display_.changed(false);
}

void TerminalDisplay::Box::showError(const QString& text, const QString&) {
    std::fprintf(stderr, "%s\n", text.toLocal8Bit().constData());
}

void TerminalDisplay::changed(bool statusChanged) {
    if (!live_) {
        // Clearing the status counts as a change but prints nothing, which avoids blank lines in a
        // log.
        if (statusChanged && !status_.caption().isEmpty()) {
            std::fprintf(stderr, "%s\n", status_.caption().toLocal8Bit().constData());
        }
        return;
    }
    progress_.show(lines(), statusChanged);
}

QStringList TerminalDisplay::lines() const {
    constexpr int kBarWidth = 40;
    return {
        status_.caption(),
        size_.caption() + (speed_.caption().isEmpty() ? QString() : QStringLiteral("   ") + speed_.caption()),
        QStringLiteral("file  ") + TerminalProgress::bar(fileBar_.position(), fileBar_.max(), kBarWidth),
        QStringLiteral("total ") + TerminalProgress::bar(totalBar_.position(), totalBar_.max(), kBarWidth),
    };
}

void TerminalDisplay::close() {
    if (live_) {
        progress_.show(lines(), true);
    }
}

}  // namespace korvalen
