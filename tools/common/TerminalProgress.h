// Progress lines kept in place at the bottom of a terminal: each drawing replaces the lines the
// one before it drew, so the display stays put while the work goes on.
//
// Thread contract: one thread at a time (the thread that owns the program's output).
#pragma once

#include <QElapsedTimer>
#include <QString>
#include <QStringList>
#include <QtGlobal>

#include <chrono>
#include <cstdio>

namespace korvalen {

class TerminalProgress {
public:
    // Redrawing at every event would make the terminal, not the work, the bottleneck.
    static constexpr std::chrono::milliseconds kRedrawInterval{66};

    explicit TerminalProgress(std::FILE* out = stderr);

    // Draws lines in place of the last drawing: at once when now is set (a change the reader must
    // see, or the last state), otherwise only when the redraw interval has passed.
    void show(const QStringList& lines, bool now = false);
    // Removes the drawing and leaves the cursor where its first line was.
    void erase();

    // "[####......]  40%" for done of total, clamped to 0..100%; empty when total is not positive.
    // width counts the marks between the brackets.
    static QString bar(qint64 done, qint64 total, int width);

private:
    std::FILE* out_;
    int linesDrawn_ = 0;
    QElapsedTimer sinceDraw_;
};

}  // namespace korvalen
