// Views that remember what the update run did to them, for the tests. Views are used on the GUI
// thread only (the test's main thread); the taskbar is called from the update thread, so it locks.
#pragma once

#include <QString>
#include <QStringList>

#include <functional>
#include <mutex>
#include <utility>
#include <vector>

#include "update/ErrorBox.h"
#include "update/RunViews.h"

namespace korvalen::test {

class RecordingLabel : public LabelView {
public:
    QString caption() const override { return caption_; }
    void setCaption(const QString& caption) override {
        caption_ = caption;
        captions.push_back(caption);
        if (onCaption) {
            onCaption(caption);
        }
    }
    int tag() const override { return tag_; }
    void setTag(int tag) override {
        tag_ = tag;
        tags.push_back(tag);
    }

    QStringList captions;
    std::vector<int> tags;
    std::function<void(const QString&)> onCaption;  // runs on the GUI thread, inside the hand-over

private:
    QString caption_;
    int tag_ = 1;
};

class RecordingBar : public BarView {
public:
    qint64 max() const override { return max_; }
    void setMax(qint64 max) override {
        max_ = max;
        maxes.push_back(max);
    }
    qint64 position() const override { return position_; }
    void setPosition(qint64 position) override {
        position_ = position;
        positions.push_back(position);
    }

    std::vector<qint64> maxes;
    std::vector<qint64> positions;

private:
    qint64 max_ = 100;
    qint64 position_ = 0;
};

class RecordingButton : public ButtonView {
public:
    bool isEnabled() const override { return enabled_; }
    void setEnabled(bool enabled) override {
        enabled_ = enabled;
        changes.push_back(enabled);
    }
    std::vector<bool> changes;

private:
    bool enabled_ = false;
};

class RecordingTaskbar : public TaskbarProgress {
public:
    void setProgressValue(qint64 completed, qint64 total) override {
        std::lock_guard lock(lock_);
        values_.emplace_back(completed, total);
    }
    void setProgressState(State state) override {
        std::lock_guard lock(lock_);
        states_.push_back(state);
    }
    std::vector<std::pair<qint64, qint64>> values() const {
        std::lock_guard lock(lock_);
        return values_;
    }
    std::vector<State> states() const {
        std::lock_guard lock(lock_);
        return states_;
    }

private:
    mutable std::mutex lock_;
    std::vector<std::pair<qint64, qint64>> values_;  // guarded by lock_
    std::vector<State> states_;                      // guarded by lock_
};

struct RecordingBox : ErrorBox {
    void showError(const QString& text, const QString& caption) override { shown.push_back({text, caption}); }
    std::vector<std::pair<QString, QString>> shown;
};

// All the views of one window, wired into DownloadSettings by the tests.
struct RecordingWindow {
    RecordingLabel status, size, speed;
    RecordingBar fileBar, totalBar;
    RecordingButton start, fullCheck;
    RecordingBox box;
    RecordingTaskbar taskbar;
};

}  // namespace korvalen::test
