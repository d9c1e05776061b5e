// The few things the update run needs of the window's controls. The widgets (or adapters of the
// window), the terminal front end and the tests' recorders implement them.
//
// Thread contract: every change is made on the GUI thread; workers reach these only through
// WorkerThread::synchronize(). The update thread also reads a bar's max() directly: bars change
// only inside hand-overs, which the update thread waits for, so such a read never overlaps a
// write. TaskbarProgress is called directly from the update thread, so implementations must be
// safe to call from there.
#pragma once

#include <QString>
#include <QtGlobal>

namespace korvalen {

class LabelView {
public:
    virtual ~LabelView() = default;
    virtual QString caption() const = 0;
    virtual void setCaption(const QString& caption) = 0;
    virtual int tag() const = 0;
    virtual void setTag(int tag) = 0;
};

class BarView {
public:
    virtual ~BarView() = default;
    virtual qint64 max() const = 0;
    virtual void setMax(qint64 max) = 0;
    virtual qint64 position() const = 0;
    virtual void setPosition(qint64 position) = 0;
};

class ButtonView {
public:
    virtual ~ButtonView() = default;
    virtual bool isEnabled() const = 0;
    virtual void setEnabled(bool enabled) = 0;
};

// Progress on the desktop's entry for the launcher (a taskbar button elsewhere).
class TaskbarProgress {
public:
    enum class State { NoProgress, Normal };
    virtual ~TaskbarProgress() = default;
    virtual void setProgressValue(qint64 completed, qint64 total) = 0;
    virtual void setProgressState(State state) = 0;
};

}  // namespace korvalen
