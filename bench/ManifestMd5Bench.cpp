// Parse time of a 100,000-entry manifest, fileMd5Hex against md5sum on the same file and on the
// same 5000 small files, and the local check's one read for MD5 and SHA-256 (fileDigests) against
// md5sum and sha256sum one after the other, in the same run (the files are written first, so all
// read them from the page cache).
//
//   manifest_md5_bench [scratch folder] [file size in MiB, default 1024]
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>
#include <QXmlStreamReader>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>
#include <vector>

#include "platform/Digest.h"
#include "update/Manifest.h"

using namespace korvalen;

namespace {

QByteArray bigManifest(int count) {
    QByteArray xml =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<files>\n<header timestamp=\"65F1A2B3\"/>\n";
    xml.reserve(count * 110);
    for (int i = 0; i < count; ++i) {
        xml += (i % 10 == 0 ? "<critical" : "<file");
        xml += " path=\"data\\sub" + QByteArray::number(i % 100) + "\\file" + QByteArray::number(i) +
               ".dat\" hash=\"0123456789ABCDEF0123456789ABCDEF\" size=\"" + QByteArray::number(i * 1021) +
               "\"/>\n";
    }
    return xml + "</files>\n";
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

bool writeFile(const QString& path, qint64 bytes) {
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
        return false;
    }
    QByteArray block(1 << 20, Qt::Uninitialized);
    quint64 state = 88172645463325252ull;
    for (qint64 written = 0; written < bytes; written += block.size()) {
        for (qsizetype i = 0; i + 8 <= block.size(); i += 8) {
            state ^= state << 13;
            state ^= state >> 7;
            state ^= state << 17;
            std::memcpy(block.data() + i, &state, 8);
        }
        const qint64 part = std::min<qint64>(block.size(), bytes - written);
        if (file.write(block.constData(), part) != part) {
            return false;
        }
    }
    return file.flush();
}

// md5sum's digests in upper case, one per path in order, or empty on failure.
QStringList md5sums(const QStringList& paths) {
    QProcess process;
    process.start(QStringLiteral("md5sum"), paths);
    if (!process.waitForFinished(-1) || process.exitCode() != 0) {
        return {};
    }
    QStringList digests;
    for (const QByteArray& line : process.readAllStandardOutput().split('\n')) {
        if (!line.isEmpty()) {
            digests.append(QString::fromLatin1(line.left(32)).toUpper());
        }
    }
    return digests.size() == paths.size() ? digests : QStringList();
}

QString md5sum(const QString& path) {
    const QStringList digests = md5sums({path});
    return digests.isEmpty() ? QString() : digests.first();
}

// sha256sum's digest of path (lower case, as the manifest writes it), or empty on failure.
QString sha256sum(const QString& path) {
    QProcess process;
    process.start(QStringLiteral("sha256sum"), {path});
    if (!process.waitForFinished(-1) || process.exitCode() != 0) {
        return {};
    }
    return QString::fromLatin1(process.readAllStandardOutput().left(64));
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    const QString scratch = args.size() > 1 ? args[1] : QDir::tempPath();
    const qint64 mebibytes = args.size() > 2 ? args[2].toLongLong() : 1024;

    // Manifest: parse plus everything the run takes from it, and the bare tokenizer on the same bytes
    // as the floor any reader on QXmlStreamReader stands on; the two take turns.
    const QByteArray xml = bigManifest(100000);
    std::vector<double> parseMs;
    std::vector<double> tokenizerMs;
    for (int round = 0; round < 9; ++round) {
        QElapsedTimer clock;
        clock.start();
        {
            QXmlStreamReader reader(xml);
            reader.setNamespaceProcessing(true);
            qsizetype attributes = 0;
            while (!reader.atEnd()) {
                if (reader.readNext() == QXmlStreamReader::StartElement) {
                    attributes += reader.attributes().size();
                }
            }
            tokenizerMs.push_back(static_cast<double>(clock.nsecsElapsed()) / 1e6);
            if (reader.hasError() || attributes != 300001) {
                std::fprintf(stderr, "tokenizer failed\n");
                return 1;
            }
        }
        clock.restart();
        const ManifestDocument document = ManifestDocument::parse(xml);
        const WorkList list = document.entries(document.selfEntry() ? 2 : 1);
        const quint64 stamp = document.timestamp();
        parseMs.push_back(static_cast<double>(clock.nsecsElapsed()) / 1e6);
        if (stamp != 0x65F1A2B3u || list.size() != 100000) {
            std::fprintf(stderr, "manifest read wrongly\n");
            return 1;
        }
    }
    std::printf(
        "manifest: 100000 entries, %.1f MB, median of 9: parse + timestamp + entries %.1f ms; "
        "QXmlStreamReader tokens alone %.1f ms; ratio %.2f\n",
        static_cast<double>(xml.size()) / 1e6, median(parseMs), median(tokenizerMs),
        median(parseMs) / median(tokenizerMs));

    // MD5 of one file, md5sum and fileMd5Hex taking turns so that neither gets a warmer cache.
    QTemporaryDir dir(scratch + QStringLiteral("/md5-bench-XXXXXX"));
    const QString path = dir.filePath(QStringLiteral("data.bin"));
    const qint64 bytes = mebibytes << 20;
    if (!dir.isValid() || !writeFile(path, bytes)) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
        return 1;
    }
    const double megabytes = static_cast<double>(bytes) / 1e6;
    md5sum(path);  // warm the cache
    double bestOurs = 0;
    double bestTool = 0;
    for (int round = 0; round < 3; ++round) {
        QElapsedTimer clock;
        clock.start();
        const QString tool = md5sum(path);
        bestTool = std::max(bestTool, megabytes / (static_cast<double>(clock.nsecsElapsed()) / 1e9));
        clock.restart();
        QString ours;
        const bool ok = fileMd5Hex(path, ours);
        bestOurs = std::max(bestOurs, megabytes / (static_cast<double>(clock.nsecsElapsed()) / 1e9));
        if (!ok || tool.isEmpty() || ours != tool) {
            std::fprintf(stderr, "digests differ: %s vs md5sum %s\n", qPrintable(ours), qPrintable(tool));
            return 1;
        }
    }
    std::printf("md5: %lld MiB file, best of 3: fileMd5Hex %.0f MB/s, md5sum %.0f MB/s, ratio %.2f\n",
                static_cast<long long>(mebibytes), bestOurs, bestTool, bestOurs / bestTool);

    // Both digests, as the local check takes them for an entry with a SHA-256: one read of the file,
    // against the two standard tools one after the other.
    sha256sum(path);
    double bestBoth = 0;
    double bestTools = 0;
    for (int round = 0; round < 3; ++round) {
        QElapsedTimer clock;
        clock.start();
        const QString md5 = md5sum(path);
        const QString sha256 = sha256sum(path);
        bestTools = std::max(bestTools, megabytes / (static_cast<double>(clock.nsecsElapsed()) / 1e9));
        clock.restart();
        const std::optional<FileDigests> ours = fileDigests(path, true);
        bestBoth = std::max(bestBoth, megabytes / (static_cast<double>(clock.nsecsElapsed()) / 1e9));
        if (!ours || ours->md5 != md5 || ours->sha256 != sha256) {
            std::fprintf(stderr, "digests differ from md5sum's and sha256sum's\n");
            return 1;
        }
    }
    std::printf(
        "md5+sha256: %lld MiB file, best of 3: fileDigests %.0f MB/s, md5sum then sha256sum %.0f MB/s, "
        "ratio %.2f; against fileMd5Hex alone %.2f\n",
        static_cast<long long>(mebibytes), bestBoth, bestTools, bestBoth / bestTools, bestBoth / bestOurs);

    // Many small files, as a full check of a client of many small files meets them: here the cost
    // of each call (opening, buffers) counts, not the digest. md5sum gets them all in one process.
    constexpr int kSmallFiles = 5000;
    QStringList small;
    for (int i = 0; i < kSmallFiles; ++i) {
        small.append(dir.filePath(QStringLiteral("small%1.bin").arg(i)));
        if (!writeFile(small.last(), 2048 + i % 1024)) {
            std::fprintf(stderr, "cannot write %s\n", qPrintable(small.last()));
            return 1;
        }
    }
    md5sums(small);  // warm the cache
    double bestOursMs = 1e300;
    double bestToolMs = 1e300;
    for (int round = 0; round < 5; ++round) {
        QElapsedTimer clock;
        clock.start();
        const QStringList tool = md5sums(small);
        bestToolMs = std::min(bestToolMs, static_cast<double>(clock.nsecsElapsed()) / 1e6);
        clock.restart();
        QStringList ours;
        for (const QString& file : small) {
            QString digest;
            fileMd5Hex(file, digest);
            ours.append(digest);
        }
        bestOursMs = std::min(bestOursMs, static_cast<double>(clock.nsecsElapsed()) / 1e6);
        if (ours != tool) {
            std::fprintf(stderr, "digests of the small files differ from md5sum's\n");
            return 1;
        }
    }
    std::printf(
        "md5: %d files of 2-3 KiB, best of 5: fileMd5Hex %.1f ms, md5sum %.1f ms, ratio %.2f (md5sum's time "
        "/ ours)\n",
        kSmallFiles, bestOursMs, bestToolMs, bestToolMs / bestOursMs);
    return 0;
}
