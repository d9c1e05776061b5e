/*
 * Forwards progress to the desktop entry and remembers the last fraction, because a state change
 * arrives without one. No adapter is created unless the session names a bus and the entry can be
 * made.
 */
#include "window/TaskbarAdapter.h"

#include <QFileInfo>

#include <algorithm>

namespace korvalen {

namespace {

bool sessionNamesABus() {
    if (!qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS")) {
        return true;
    }
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    return !runtime.isEmpty() && QFileInfo(runtime + QStringLiteral("/bus")).exists();
}

}  // namespace

std::unique_ptr<TaskbarAdapter> TaskbarAdapter::create(const QString& desktopId) {
    if (!sessionNamesABus()) {
        return nullptr;
    }
    std::unique_ptr<LauncherEntryProgress> entry = LauncherEntryProgress::create(desktopId);
    if (!entry) {
        return nullptr;
    }
    return std::make_unique<TaskbarAdapter>(std::move(entry));
}

void TaskbarAdapter::setProgressValue(qint64 completed, qint64 total) {
    // 50 of 200 gives 0.25; a total of 0 gives 0 instead of dividing.
    const double progress = total > 0 ? std::clamp(double(completed) / double(total), 0.0, 1.0) : 0.0;
    progress_.store(progress);
    entry_->update(progress, true);
}

void TaskbarAdapter::setProgressState(State state) {
    // NoProgress sends 0 but keeps progress_, so a later state shows the old value again.
    entry_->update(state == State::NoProgress ? 0.0 : progress_.load(), state != State::NoProgress);
}

}  // namespace korvalen
