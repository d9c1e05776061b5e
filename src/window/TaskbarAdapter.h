// The run's taskbar progress shown on the desktop's launcher entry (dock, task manager).
//
// Thread contract: called from the update thread and the GUI thread; the entry sends its signals
// from any thread and the last value is atomic.
#pragma once

#include <atomic>
#include <memory>

#include "platform/dbus/LauncherEntryProgress.h"
#include "update/RunViews.h"

namespace korvalen {

class TaskbarAdapter : public TaskbarProgress {
public:
    explicit TaskbarAdapter(std::unique_ptr<LauncherEntryProgress> entry) : entry_(std::move(entry)) {}

    // Null when there is no session bus, and so nobody to show progress to. A bus counts only when
    // the session names one (DBUS_SESSION_BUS_ADDRESS, or the bus socket in XDG_RUNTIME_DIR):
    // one started on demand for the display would have no dock on it, and outlive the launcher.
    static std::unique_ptr<TaskbarAdapter> create(const QString& desktopId);

    void setProgressValue(qint64 completed, qint64 total) override;
    void setProgressState(State state) override;

private:
    std::unique_ptr<LauncherEntryProgress> entry_;
    std::atomic<double> progress_{0.0};
};

}  // namespace korvalen
