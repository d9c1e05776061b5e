// Both bzip2 decoders over arbitrary bytes, each against libbz2's own decoding of the same bytes
// given to it whole: decompressStream and the block decoder (on several threads, every stream block
// by block) must give the same bytes where libbz2 ends the stream exactly at the input's end, and
// fail everywhere else. A difference, a crash or a sanitizer report is a find.
#include <QBuffer>
#include <QByteArray>
#include <QtGlobal>

#include <bzlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "update/Decompress.h"
#include "update/bz2/Bzip2BlockDecoder.h"
#include "update/bz2/DecodePool.h"

namespace {

// A few bytes can stand for many megabytes; such inputs are skipped rather than held.
constexpr std::size_t kMostPlainBytes = 32u << 20;

enum class Verdict { Plain, Fails, TooLarge };

// libbz2 with the whole input at once: the bytes when one stream ends exactly at the input's end.
Verdict libbz2(const std::uint8_t* data, std::size_t size, QByteArray& plain) {
    if (size == 0) {
        return Verdict::Plain;  // no bytes at all is an empty file, by the decoders' own rule
    }
    bz_stream stream{};
    if (BZ2_bzDecompressInit(&stream, 0, 0) != BZ_OK) {
        std::abort();
    }
    stream.next_in = const_cast<char*>(reinterpret_cast<const char*>(data));
    stream.avail_in = static_cast<unsigned int>(size);
    Verdict verdict = Verdict::Fails;
    for (;;) {
        const qsizetype had = plain.size();
        if (static_cast<std::size_t>(had) >= kMostPlainBytes) {
            verdict = Verdict::TooLarge;
            break;
        }
        plain.resize(had + (1 << 20));
        stream.next_out = plain.data() + had;
        stream.avail_out = 1 << 20;
        const int code = BZ2_bzDecompress(&stream);
        const qsizetype made = (1 << 20) - static_cast<qsizetype>(stream.avail_out);
        plain.truncate(had + made);
        if (code == BZ_STREAM_END) {
            verdict = stream.avail_in == 0 ? Verdict::Plain : Verdict::Fails;
            break;
        }
        // With no input left and no output made, the stream was cut short.
        if (code != BZ_OK || (stream.avail_in == 0 && made == 0)) {
            break;
        }
    }
    BZ2_bzDecompressEnd(&stream);
    return verdict;
}

void check(const char* decoder, bool ok, const QByteArray& out, Verdict verdict, const QByteArray& plain) {
    const bool expected = verdict == Verdict::Plain;
    if (ok != expected || (ok && out != plain)) {
        std::fprintf(stderr, "%s: %s where libbz2 %s (%lld bytes out, libbz2 %lld)\n", decoder,
                     ok ? "succeeds" : "fails", expected ? "succeeds" : "fails",
                     static_cast<long long>(out.size()), static_cast<long long>(plain.size()));
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The decoders log why a stream failed; here that is every other input. A fatal message (a
    // failed assertion) is a find and is shown.
    qInstallMessageHandler([](QtMsgType type, const QMessageLogContext&, const QString& message) {
        if (type == QtFatalMsg) {
            std::fprintf(stderr, "%s\n", qUtf8Printable(message));
        }
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static korvalen::DecodePool pool(3);
    QByteArray plain;
    const Verdict verdict = libbz2(data, size, plain);
    if (verdict == Verdict::TooLarge) {
        return -1;
    }
    QByteArray bytes(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));

    {
        QBuffer source(&bytes);
        source.open(QIODevice::ReadOnly);
        QByteArray out;
        QBuffer target(&out);
        target.open(QIODevice::WriteOnly);
        check("decompressStream", korvalen::decompressStream(source, target), out, verdict, plain);
    }
    {
        korvalen::Bzip2BlockDecoder::Options options;
        options.parallelFrom = 0;
        options.blocksInFlight = 2 + static_cast<int>(size % 3);
        QBuffer source(&bytes);
        source.open(QIODevice::ReadOnly);
        QByteArray out;
        QBuffer target(&out);
        target.open(QIODevice::WriteOnly);
        const auto report = korvalen::Bzip2BlockDecoder(pool, options).decompress(source, target);
        if (report.alone) {
            std::abort();  // the block path was to be taken
        }
        check("Bzip2BlockDecoder", report.outcome == korvalen::Bzip2BlockDecoder::Outcome::Done, out, verdict,
              plain);
    }
    return 0;
}
