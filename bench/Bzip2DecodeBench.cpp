// Driver of bench/decode.sh: unpacks one bzip2 archive with the block-parallel decoder, or decodes
// its first blocks on this thread alone, or only scans it for block marks, and prints what it
// measured on one line.
//
//   bzip2_decode_bench decode ARCHIVE OUTPUT [THREADS [IN_FLIGHT]]   seconds, MB/s, peak RSS, blocks
//   bzip2_decode_bench blocks ARCHIVE [BLOCKS]   one thread: libbz2 on the stream, libbz2 on each
//                                                block re-wrapped, the inflater on each block
//   bzip2_decode_bench scan ARCHIVE                      the mark scan alone against reading alone
//
// THREADS defaults to the processors this process may run on (taskset narrows them).
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>

#include <bzlib.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

#include "update/bz2/Bzip2BlockDecoder.h"
#include "update/bz2/Bzip2BlockInflater.h"
#include "update/bz2/Bzip2BlockWrapper.h"
#include "update/bz2/Bzip2MarkScanner.h"
#include "update/bz2/DecodePool.h"

using namespace korvalen;

namespace {

// The kernel keeps ru_maxrss as a high-water mark for the whole process, so the figure never falls
// and also includes memory already freed by the time of the call.
double peakRssMb() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;  // kilobytes on Linux
}

// Times one decompress() from file to file. Pool and decoder are built before the timer starts, so
// their construction is not in the seconds; the pool is declared first and therefore outlives the
// decoder that refers to it.
int decode(const QString& archivePath, const QString& outputPath, int threads, int inFlight) {
    QFile archive(archivePath);
    QFile output(outputPath);
    // The archive is opened first: if that fails, the output is not opened and an existing file
    // there keeps its content. Once both are open the old output is gone, whatever the decoding
    // gives.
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
    // Closing flushes what QFile still buffers, so it has to come before the clock is read and
    // before the size is taken from the path below.
    output.close();
    const double seconds = static_cast<double>(timer.nsecsElapsed()) * 1e-9;
    if (report.outcome != Bzip2BlockDecoder::Outcome::Done) {
        std::fprintf(stderr, "bzip2_decode_bench: the archive did not decompress\n");
        return 1;
    }
    // Megabytes are 10^6 bytes of plain output, not of archive: 250,000,000 bytes in 2 s print as
    // 125.0 MB/s.
    const double megabytes = static_cast<double>(QFile(outputPath).size()) * 1e-6;
    // in_flight is the peak the decoder reports, not the limit asked for. The condition groups as
    // (alone || handedOver) ? 1 : 0, so either flag prints 1.
    std::printf(
        "seconds %.3f mb_per_s %.1f peak_rss_mb %.1f threads %d blocks %d in_flight %d joins %d alone %d\n",
        seconds, megabytes / seconds, peakRssMb(), pool.threads(), report.blocks, report.peakBlocksInFlight,
        report.joins, report.alone || report.handedOver ? 1 : 0);
    return 0;
}

// libbz2's two pieces of memory kept from stream to stream, as the block path kept them: a fresh
// 3.6 MB for every block would measure the C library's allocator.
struct KeptMemory {
    // One piece for libbz2's state and one for its block array, which at level 9 takes 900,000 * 4
    // bytes = 3.6 MB.
    std::vector<char> pieces[2];
    int next = 0;
    static void* allocate(void* opaque, int items, int size) {
        auto* kept = static_cast<KeptMemory*>(opaque);
        // Requests alternate between the pieces, which holds only while a stream makes two of
        // them: a third would be given the first piece again while it is still in use.
        std::vector<char>& piece = kept->pieces[kept->next++ % 2];
        piece.resize(static_cast<std::size_t>(items) * static_cast<std::size_t>(size));
        return piece.data();
    }
    // Does nothing, because the vectors own the memory and the next stream reuses it.
    static void release(void*, void*) {}
};

// libbz2 on a stream until it has given at least want bytes (or the stream ends); the bytes it gave.
qint64 byLibbz2(const char* bytes, qint64 size, qint64 want, KeptMemory& memory, QByteArray& out) {
    bz_stream stream{};
    stream.bzalloc = &KeptMemory::allocate;
    stream.bzfree = &KeptMemory::release;
    stream.opaque = &memory;
    // Starts each stream at piece 0, so that state and block array meet the piece already grown to
    // their size, even if the stream before stopped after one request.
    memory.next = 0;
    // The last argument, small = 0, matters to KeptMemory: libbz2's small mode makes three
    // requests instead of two.
    if (BZ2_bzDecompressInit(&stream, 0, 0) != BZ_OK) {
        return -1;
    }
    stream.next_in = const_cast<char*>(bytes);
    stream.avail_in = static_cast<unsigned int>(size);
    qint64 total = 0;
    int code = BZ_OK;
    // Each round overwrites out, as only the length is wanted. The total can pass want by less
    // than one buffer: with 1,048,576 bytes of buffer and want 1,500,000, two full rounds give
    // 2,097,152.
    while (code == BZ_OK && total < want) {
        stream.next_out = out.data();
        stream.avail_out = static_cast<unsigned int>(out.size());
        code = BZ2_bzDecompress(&stream);
        total += out.size() - static_cast<qint64>(stream.avail_out);
        // Input used up with room left in the buffer means a cut-off stream. libbz2 would go on
        // returning BZ_OK without progress, and the loop would not end.
        if (code == BZ_OK && stream.avail_in == 0 && stream.avail_out != 0) {
            break;
        }
    }
    BZ2_bzDecompressEnd(&stream);
    return total;
}

// The first blocks of the archive decoded on this thread, the same ones by each decoder in turn.
int blocks(const QString& archivePath, int most) {
    QFile archive(archivePath);
    if (!archive.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "bzip2_decode_bench: cannot open the archive\n");
        return 1;
    }
    const QByteArray bytes = archive.readAll();
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.constData());
    if (bytes.size() < 4 || bytes.at(3) < '1' || bytes.at(3) > '9') {
        std::fprintf(stderr, "bzip2_decode_bench: not a bzip2 stream\n");
        return 1;
    }
    const char level = bytes.at(3);
    std::vector<Bzip2Mark> marks;
    Bzip2MarkScanner::scan(data, static_cast<std::size_t>(bytes.size()), 32, marks);
    std::vector<std::pair<std::uint64_t, std::uint64_t>> pieces;
    // A piece runs from a block mark to the next mark of whatever kind, in bits, since blocks need
    // not start on a byte. The last mark starts none, having no end. Writing i + 1 < size() also
    // keeps an empty list from wrapping around.
    for (std::size_t i = 0; i + 1 < marks.size() && static_cast<int>(pieces.size()) < most; ++i) {
        if (marks[i].kind == Bzip2Mark::Kind::Block) {
            pieces.emplace_back(marks[i].bit, marks[i + 1].bit);
        }
    }
    QByteArray out(1 << 20, Qt::Uninitialized);
    auto* outBytes = reinterpret_cast<unsigned char*>(out.data());
    QElapsedTimer timer;

    // Started before the inflater is constructed, so its setup counts in its time.
    timer.start();
    Bzip2BlockInflater inflater;
    qint64 plain = 0;
    for (const auto& [first, end] : pieces) {
        // Decoding starts behind the mark itself and takes the level as a number ('9' gives 9).
        // Ending exactly at the next mark shows that the piece is one whole block.
        if (inflater.decode(data, first + Bzip2MarkScanner::kMagicBits, end, level - '0') !=
                Bzip2BlockInflater::Verdict::Ended ||
            inflater.endedAt() != end) {
            std::fprintf(stderr, "bzip2_decode_bench: a piece is no whole block\n");
            return 1;
        }
        while (const std::size_t got = inflater.read(outBytes, static_cast<std::size_t>(out.size()))) {
            plain += static_cast<qint64>(got);
        }
        if (inflater.finish() != Bzip2BlockInflater::Verdict::Ended) {
            std::fprintf(stderr, "bzip2_decode_bench: a block's CRC is wrong\n");
            return 1;
        }
    }
    const double ours = static_cast<double>(timer.nsecsElapsed()) * 1e-9;

    KeptMemory memory;
    timer.start();
    // The inflater's total is the goal here, so this must run after it.
    const qint64 streamPlain = byLibbz2(bytes.constData(), bytes.size(), plain, memory, out);
    const double stream = static_cast<double>(timer.nsecsElapsed()) * 1e-9;

    timer.start();
    qint64 wrappedPlain = 0;
    std::vector<QByteArray> spares;
    // Hands out pages of earlier blocks again, so that allocating them is not measured each time;
    // an empty array when there is none to spare.
    const Bzip2BlockWrapper::PageSource page = [&] {
        QByteArray spare;
        if (!spares.empty()) {
            spare = std::move(spares.back());
            spares.pop_back();
        }
        return spare;
    };
    QByteArray joined;
    for (const auto& [first, end] : pieces) {
        Bzip2BlockWrapper::Wrapped wrapped =
            Bzip2BlockWrapper::wrap(level, data, first, end, 128 * 1024, page);
        joined.resize(0);
        // Joined because byLibbz2 takes one contiguous input. Each page is copied before it is
        // moved to the spares.
        for (QByteArray& p : wrapped.pages) {
            joined += p;
            spares.push_back(std::move(p));
        }
        // The wrapped stream is decoded to its end, and the leadPlain bytes it gives beyond the
        // block's own are taken off.
        wrappedPlain +=
            byLibbz2(joined.constData(), joined.size(), std::numeric_limits<qint64>::max(), memory, out) -
            wrapped.leadPlain;
    }
    const double wrappedSeconds = static_cast<double>(timer.nsecsElapsed()) * 1e-9;
    // The stream may give more, as it stops on a buffer's end; the wrapped blocks must match
    // exactly.
    if (streamPlain < plain || wrappedPlain != plain) {
        std::fprintf(stderr, "bzip2_decode_bench: libbz2 gives another length (%lld, %lld, %lld)\n",
                     static_cast<long long>(plain), static_cast<long long>(streamPlain),
                     static_cast<long long>(wrappedPlain));
        return 1;
    }
    const double mb = static_cast<double>(plain) * 1e-6;
    // The stream's speed is taken from its own byte count, which can exceed plain.
    std::printf(
        "blocks %zu plain_mb %.1f libbz2_stream_mb_per_s %.1f libbz2_blocks_mb_per_s %.1f "
        "inflater_mb_per_s %.1f\n",
        pieces.size(), mb, static_cast<double>(streamPlain) * 1e-6 / stream, mb / wrappedSeconds, mb / ours);
    return 0;
}

// The archive is read into memory before timing, and the fastest of five rounds counts for both
// loops, which leaves out rounds slowed by other work.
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
        // Leaves the count printed below to the last round alone, and keeps the capacity for the
        // next one.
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
            // The last step may be short: of 13 bytes, the second copies 5, and the zeroed word
            // fills the rest.
            std::memcpy(&word, data + i, std::min<std::size_t>(8, size - i));
            sum += word;
        }
        touchBest = std::min(touchBest, static_cast<double>(timer.nsecsElapsed()) * 1e-9);
    }
    // Printing a bit of sum keeps the compiler from dropping the reading loop as unused.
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
        // IN_FLIGHT is positional, so it can be given only together with THREADS.
        return decode(args[2], args[3], threads, args.size() >= 6 ? args[5].toInt() : 0);
    }
    if (args.size() >= 3 && args[1] == QStringLiteral("blocks")) {
        return blocks(args[2], args.size() >= 4 ? args[3].toInt() : 128);
    }
    if (args.size() >= 3 && args[1] == QStringLiteral("scan")) {
        return scan(args[2]);
    }
    std::fprintf(stderr,
                 "usage: bzip2_decode_bench decode ARCHIVE OUTPUT [THREADS] | blocks ARCHIVE [BLOCKS] | scan "
                 "ARCHIVE\n");
    // Wrong usage exits with 2, a failed run with 1, so a script can tell them apart.
    return 2;
}
