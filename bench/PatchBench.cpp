// The patch module alone, for bench/delta.sh:
//   patch_bench make OLD NEW PATCH [LEVEL]   makes the patch
//   patch_bench apply OLD PATCH OUT          applies it
// Each prints "seconds S bytes B peak_rss_mb R peak_anon_mb A": the peak resident memory counts
// the mapped files' pages, which the kernel may drop and read again at any time; the peak of
// anonymous memory (sampled every 2 ms) is what the process itself holds.
#include "platform/FilePatch.h"

#include <QString>

#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

namespace {

long anonKb() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("RssAnon:", 0) == 0) {
            return std::strtol(line.c_str() + 8, nullptr, 10);
        }
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const bool make = argc >= 5 && std::strcmp(argv[1], "make") == 0;
    const bool apply = argc == 5 && std::strcmp(argv[1], "apply") == 0;
    if (!make && !apply) {
        std::fprintf(stderr, "usage: patch_bench make OLD NEW PATCH [LEVEL] | apply OLD PATCH OUT\n");
        return 2;
    }
    std::atomic<bool> done{false};
    std::atomic<long> peakAnon{anonKb()};
    std::thread sampler([&] {
        while (!done) {
            peakAnon = std::max(peakAnon.load(), anonKb());
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    const auto arg = [&](int i) { return QString::fromLocal8Bit(argv[i]); };
    const auto start = std::chrono::steady_clock::now();
    qint64 bytes = 0;
    int status = 0;
    try {
        if (make) {
            korvalen::FilePatch::MakeOptions options;
            if (argc > 5) {
                options.level = std::atoi(argv[5]);
            }
            bytes = korvalen::FilePatch::make(arg(2), arg(3), arg(4), options);
        } else {
            bytes = korvalen::FilePatch::apply(arg(2), arg(3), arg(4), qint64(1) << 40);
        }
    } catch (const korvalen::PatchError& e) {
        std::fprintf(stderr, "patch_bench: %s\n", e.what());
        status = 1;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    done = true;
    sampler.join();
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    std::printf("seconds %.3f bytes %lld peak_rss_mb %.1f peak_anon_mb %.1f\n", seconds,
                static_cast<long long>(bytes), static_cast<double>(usage.ru_maxrss) / 1024.0,
                static_cast<double>(peakAnon.load()) / 1024.0);
    return status;
}
