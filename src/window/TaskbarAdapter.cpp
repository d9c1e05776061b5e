#include "window/TaskbarAdapter.h"

#include <algorithm>

namespace korvalen {

std::unique_ptr<TaskbarAdapter> TaskbarAdapter::create(const QString& desktopId) {
    std::unique_ptr<LauncherEntryProgress> entry = LauncherEntryProgress::create(desktopId);
    if (!entry) {
        return nullptr;
    }
    return std::make_unique<TaskbarAdapter>(std::move(entry));
}

void TaskbarAdapter::setProgressValue(qint64 completed, qint64 total) {
    const double progress = total > 0 ? std::clamp(double(completed) / double(total), 0.0, 1.0) : 0.0;
    progress_.store(progress);
    entry_->update(progress, true);
}

void TaskbarAdapter::setProgressState(State state) {
    entry_->update(state == State::NoProgress ? 0.0 : progress_.load(), state != State::NoProgress);
}

}  // namespace korvalen
