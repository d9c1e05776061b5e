// DownloadSettings whose views are a RecordingWindow's, as the window fills them with its controls.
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
    s.errorBox = &window.box;
    return s;
}

}  // namespace korvalen::test
