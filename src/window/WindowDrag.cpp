/*
 * Remembers where the pointer and the window stood at the press and measures each move from there.
 */
#include "window/WindowDrag.h"

namespace korvalen {

void WindowDrag::begin(QPointF pointer, QPoint at) {
    active_ = true;
    pressedAt_ = pointer;
    startedAt_ = at;
}

std::optional<QPoint> WindowDrag::follow(QPointF pointer) const {
    if (!active_) {
        return std::nullopt;
    }
    return startedAt_ + (pointer - pressedAt_).toPoint();
}

}  // namespace korvalen
