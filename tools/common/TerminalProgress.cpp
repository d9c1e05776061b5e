/*
 * Draws a block of lines with one write and remembers how many it drew, so that the next drawing
 * or erase can climb back over exactly that block.
 */
#include "common/TerminalProgress.h"

#include <algorithm>

namespace korvalen {

namespace {
// Back to the first column of the drawing's first line, and clear from there down.
QString backOver(int lines) {
    return lines > 0 ? QStringLiteral("\x1b[%1F\x1b[J").arg(lines) : QString();
}
}  // namespace

TerminalProgress::TerminalProgress(std::FILE* out) : out_(out) {}

void TerminalProgress::show(const QStringList& lines, bool now) {
    // A drawing that comes too early is dropped, not kept for later; the first one always passes
    // because the timer is not yet valid.
    if (!now && sinceDraw_.isValid() && sinceDraw_.elapsed() < kRedrawInterval.count()) {
        return;
    }
    sinceDraw_.start();
    QString text = backOver(linesDrawn_);
    for (const QString& line : lines) {
        text += line + QLatin1Char('\n');
    }
    linesDrawn_ = int(lines.size());
    std::fputs(text.toLocal8Bit().constData(), out_);
    std::fflush(out_);
}

void TerminalProgress::erase() {
    if (linesDrawn_ > 0) {
        std::fputs(backOver(linesDrawn_).toLocal8Bit().constData(), out_);
        std::fflush(out_);
        linesDrawn_ = 0;
    }
}

QString TerminalProgress::bar(qint64 done, qint64 total, int width) {
    // With done 5, total 12 and width 10, filled is 50 / 12 = 4 and the percentage 500 / 12 = 41.
    // A total of 0 gives part 0 over span 1, an all-dot bar at 0%.
    const qint64 part = total > 0 ? std::clamp<qint64>(done, 0, total) : 0;
    const qint64 span = std::max<qint64>(total, 1);
    const int filled = int(part * width / span);
    return QStringLiteral("[%1%2] %3%")
        .arg(QString(filled, QLatin1Char('#')), QString(width - filled, QLatin1Char('.')))
        .arg(int(part * 100 / span), 3);
}

}  // namespace korvalen
