// publish_stop_at STAGE SOURCE OUT [KEY]: publishes SOURCE into OUT like korvalen-publish, but at
// the end of the stage named (stageName) writes "stopped" to stdout and waits to be killed, so a
// test can kill a publisher at a chosen point of its work. Exits 3 when the stage never came.
#include "Publisher.h"

#include <QCoreApplication>

#include <unistd.h>

#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (argc < 4) {
        std::fprintf(stderr, "usage: publish_stop_at STAGE SOURCE OUT [KEY]\n");
        return 2;
    }
    korvalen::PublishOptions options;
    options.source = QString::fromLocal8Bit(argv[2]);
    options.out = QString::fromLocal8Bit(argv[3]);
    if (argc > 4) {
        options.signKey = QString::fromLocal8Bit(argv[4]);
    }
    korvalen::Publisher publisher(options);
    const char* wanted = argv[1];
    publisher.setStageCallback([wanted](korvalen::PublishStage stage) {
        if (std::strcmp(korvalen::stageName(stage), wanted) == 0) {
            std::fputs("stopped\n", stdout);
            std::fflush(stdout);
            for (;;) {
                ::pause();
            }
        }
    });
    try {
        publisher.run();
    } catch (const korvalen::PublishError& e) {
        std::fprintf(stderr, "publish_stop_at: %s\n", e.what());
        return 1;
    }
    return 3;
}
