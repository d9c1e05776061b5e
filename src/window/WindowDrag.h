// Dragging the launcher by the pointer. Both windows are moved by the launcher itself from the
// pointer's moves while the left button is held: waiting for the window manager to move one and
// following it from its move events lags (some send one move only at the release), and a
// system move is not offered without a window manager at all.
//
// Thread contract: GUI thread only.
#pragma once

#include <QPoint>
#include <QPointF>

#include <optional>

namespace korvalen {

class WindowDrag {
public:
    // The pointer went down at pointer (global coordinates) on a window whose top-left was at.
    void begin(QPointF pointer, QPoint at);
    // Where the window's top-left belongs for the pointer now; nothing when no drag is under way.
    std::optional<QPoint> follow(QPointF pointer) const;
    void end() { active_ = false; }
    bool active() const { return active_; }

private:
    bool active_ = false;
    QPointF pressedAt_;
    QPoint startedAt_;
};

}  // namespace korvalen
