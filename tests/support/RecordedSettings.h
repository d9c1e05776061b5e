// A run's record and environment wired to a RecordingWindow, as the window fills them with its
// controls and its message box.
#pragma once

#include "Recorders.h"
#include "update/DownloaderThread.h"
#include "update/TextList.h"

namespace korvalen::test {

inline DownloadSettings recordedSettings(RecordingWindow& window, const TextList& texts,
                                         const QString& baseUrl) {
    DownloadSettings s;
    s.baseUrl = baseUrl;
    s.statusLabel = &window.status;
    s.sizeLabel = &window.size;
    s.speedLabel = &window.speed;
    s.fileBar = &window.fileBar;
    s.totalBar = &window.totalBar;
    s.startButton = &window.start;
    s.fullCheckButton = &window.fullCheck;
    s.texts = &texts;
    return s;
}

// The retries' pauses shortened from seconds to a hundredth of them: tests of a failure that
// passes still wait, in the same proportions, without taking seconds.
inline RunEnvironment recordedEnvironment(RecordingWindow& window) {
    RunEnvironment e;
    e.errorBox = &window.box;
    e.http.retrySecond = std::chrono::milliseconds(10);
    return e;
}

}  // namespace korvalen::test
