#include "TerminalDisplay.h"

#include <cstdio>

namespace korvalen {

namespace {
constexpr qint64 kRedrawIntervalMs = 66;
}

TerminalDisplay::TerminalDisplay(bool live) : live_(live) {
    sinceDraw_.start();
}

void TerminalDisplay::Label::setCaption(const QString& caption) {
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
        if (statusChanged && !status_.caption().isEmpty()) {
            std::fprintf(stderr, "%s\n", status_.caption().toLocal8Bit().constData());
        }
        return;
    }
    // Redrawing at every work event would make the terminal, not the link, the bottleneck.
    if (statusChanged || sinceDraw_.elapsed() >= kRedrawIntervalMs) {
        draw();
    }
}

QString TerminalDisplay::bar(const Bar& bar, int width) {
    const qint64 span = bar.max() > 0 ? bar.max() : 0;
    const qint64 filled = span > 0 ? std::min<qint64>(width, bar.position() * width / span) : 0;
    const int percent = span > 0 ? int(std::min<qint64>(100, bar.position() * 100 / span)) : 0;
    return QStringLiteral("[%1%2] %3%")
        .arg(QString(filled, QLatin1Char('#')), QString(width - filled, QLatin1Char('.')))
        .arg(percent, 3);
}

void TerminalDisplay::draw() {
    sinceDraw_.restart();
    QString text;
    if (linesDrawn_ > 0) {
        text += QStringLiteral("\x1b[%1F").arg(linesDrawn_);  // back to the display's first line
    }
    const QString lines[] = {
        status_.caption(),
        size_.caption() + (speed_.caption().isEmpty() ? QString() : QStringLiteral("   ") + speed_.caption()),
        QStringLiteral("file  ") + bar(fileBar_, 40),
        QStringLiteral("total ") + bar(totalBar_, 40),
    };
    for (const QString& line : lines) {
        text += QStringLiteral("\x1b[2K") + line + QLatin1Char('\n');
    }
    linesDrawn_ = 4;
    std::fputs(text.toLocal8Bit().constData(), stderr);
    std::fflush(stderr);
}

void TerminalDisplay::close() {
    if (live_) {
        draw();
    }
}

}  // namespace korvalen
