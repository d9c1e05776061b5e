// The local check of a full check on its own, for bench/check.sh:
//   check_bench BASE_URL DIR THREADS RUNS
// runs a full check of DIR against BASE_URL + "files.xml" RUNS times with THREADS hash threads (0:
// one for every core the process may run on), as korvalen-update would, and prints the median
// seconds of the check itself (from "Checking files" to the blank status line after the walk) and
// of the whole run. Every run must end with "All files are up to date".
#include <QCoreApplication>
#include <QElapsedTimer>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "RecordedSettings.h"
#include "Recorders.h"
#include "RunLoop.h"
#include "platform/HttpClient.h"
#include "update/DownloaderThread.h"

using namespace korvalen;
using namespace korvalen::test;

namespace {

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    CurlGlobal curl;
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() != 5) {
        std::fprintf(stderr, "usage: check_bench BASE_URL DIR THREADS RUNS\n");
        return 2;
    }
    const TextList texts(TextList::english());
    std::vector<double> checks;
    std::vector<double> runs;
    for (int round = 0; round < std::max(1, args[4].toInt()); ++round) {
        RecordingWindow window;
        QElapsedTimer clock;
        qint64 checkStart = -1;
        qint64 checkEnd = -1;
        window.status.onCaption = [&](const QString& caption) {
            if (caption == texts.text(1)) {
                checkStart = clock.nsecsElapsed();
            } else if (caption.isEmpty() && checkStart >= 0 && checkEnd < 0) {
                checkEnd = clock.nsecsElapsed();
            }
        };
        DownloadSettings settings = recordedSettings(window, texts, args[1]);
        settings.fullCheck = true;
        RunEnvironment environment = recordedEnvironment(window);
        environment.exeDir = args[2] + QLatin1Char('/');
        environment.ignoreSelfElement = true;
        environment.hashThreads = args[3].toInt();
        TaskbarProgress* taskbar = nullptr;
        quint64 stamp = 0;
        TDownloaderThread run(true, settings, &taskbar, &stamp, environment);
        clock.start();
        if (!runUntilFinished(run, std::chrono::minutes(10)) || run.outcomeTag() != 7 || checkEnd < 0) {
            std::fprintf(stderr, "check_bench: the check ended with \"%s\"\n",
                         qPrintable(window.status.caption()));
            return 1;
        }
        runs.push_back(static_cast<double>(clock.nsecsElapsed()) / 1e9);
        checks.push_back(static_cast<double>(checkEnd - checkStart) / 1e9);
    }
    std::printf("check %.6f\nrun %.6f\n", median(checks), median(runs));
    return 0;
}
