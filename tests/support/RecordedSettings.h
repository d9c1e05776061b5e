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

inline RunEnvironment recordedEnvironment(RecordingWindow& window) {
    RunEnvironment e;
    e.errorBox = &window.box;
    return e;
}

}  // namespace korvalen::test
