// Driver of bench/decode.sh: unpacks one bzip2 archive with the block-parallel decoder, or only
// scans it for block marks, and prints what it measured on one line.
//
//   bzip2_decode_bench decode ARCHIVE OUTPUT [THREADS [IN_FLIGHT]]   seconds, MB/s, peak RSS, blocks
//   bzip2_decode_bench scan ARCHIVE                      the mark scan alone against reading alone
//
// THREADS defaults to the processors this process may run on (taskset narrows them).
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>

#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "update/bz2/Bzip2BlockDecoder.h"
#include "update/bz2/Bzip2MarkScanner.h"
#include "update/bz2/DecodePool.h"

using namespace korvalen;

namespace {

double peakRssMb() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;  // kilobytes on Linux
}

int decode(const QString& archivePath, const QString& outputPath, int threads, int inFlight) {
    QFile archive(archivePath);
    QFile output(outputPath);
    if (!archive.open(QIODevice::ReadOnly) || !output.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        std::fprintf(stderr, "bzip2_decode_bench: cannot open the files\n");
        return 1;
    }
    DecodePool pool(threads);
    Bzip2BlockDecoder::Options options;
    options.blocksInFlight = inFlight;
    const Bzip2BlockDecoder decoder(pool, options);
    QElapsedTimer timer;
    timer.start();
    const Bzip2BlockDecoder::Report report = decoder.decompress(archive, output);
    output.close();
    const double seconds = static_cast<double>(timer.nsecsElapsed()) * 1e-9;
    if (report.outcome != Bzip2BlockDecoder::Outcome::Done) {
        std::fprintf(stderr, "bzip2_decode_bench: the archive did not decompress\n");
        return 1;
    }
    const double megabytes = static_cast<double>(QFile(outputPath).size()) * 1e-6;
    std::printf(
        "seconds %.3f mb_per_s %.1f peak_rss_mb %.1f threads %d blocks %d in_flight %d joins %d alone %d\n",
        seconds, megabytes / seconds, peakRssMb(), pool.threads(), report.blocks, report.peakBlocksInFlight,
        report.joins, report.alone || report.handedOver ? 1 : 0);
    return 0;
}

int scan(const QString& archivePath) {
    QFile archive(archivePath);
    if (!archive.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "bzip2_decode_bench: cannot open the archive\n");
        return 1;
    }
    const QByteArray bytes = archive.readAll();
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.constData());
    const auto size = static_cast<std::size_t>(bytes.size());
    std::vector<Bzip2Mark> marks;
    double best = 1e9;
    for (int round = 0; round < 5; ++round) {
        marks.clear();
        QElapsedTimer timer;
        timer.start();
        Bzip2MarkScanner::scan(data, size, 0, marks);
        best = std::min(best, static_cast<double>(timer.nsecsElapsed()) * 1e-9);
    }
    // What touching every byte once costs, for scale.
    double touchBest = 1e9;
    unsigned long long sum = 0;
    for (int round = 0; round < 5; ++round) {
        QElapsedTimer timer;
        timer.start();
        for (std::size_t i = 0; i < size; i += 8) {
            unsigned long long word = 0;
            std::memcpy(&word, data + i, std::min<std::size_t>(8, size - i));
            sum += word;
        }
        touchBest = std::min(touchBest, static_cast<double>(timer.nsecsElapsed()) * 1e-9);
    }
    std::printf("scan_gb_per_s %.2f every_byte_once_gb_per_s %.2f marks %zu (checksum %llu)\n",
                static_cast<double>(size) * 1e-9 / best, static_cast<double>(size) * 1e-9 / touchBest,
                marks.size(), sum & 1);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() >= 4 && args[1] == QStringLiteral("decode")) {
        const int threads = args.size() >= 5 ? args[4].toInt() : DecodePool::idealThreads();
        return decode(args[2], args[3], threads, args.size() >= 6 ? args[5].toInt() : 0);
    }
    if (args.size() >= 3 && args[1] == QStringLiteral("scan")) {
        return scan(args[2]);
    }
    std::fprintf(stderr, "usage: bzip2_decode_bench decode ARCHIVE OUTPUT [THREADS] | scan ARCHIVE\n");
    return 2;
}
