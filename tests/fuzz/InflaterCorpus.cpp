// Writes the seed corpus of bzip2_inflater_fuzz into the folder given: small streams that libbz2
// makes at every level from varied bytes, each as a block (mode 0) and as a stream (modes 1 and 2),
// and blocks written by hand where no encoder goes: randomised, six tables, overfull and
// incomplete codes, a block of the most bytes a level allows, streams of many tiny blocks, a block
// with a block magic inside it.
//   bzip2_inflater_corpus <src>/tests/fuzz/corpus/bzip2_inflater
#include <QByteArray>
#include <QDir>
#include <QFile>

#include <bzlib.h>

#include <cstdio>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "BlockWriter.h"
#include "CraftedBlock.h"

using namespace korvalen::test;

namespace {

QString folder;
int written = 0;

void seed(const char* name, char mode, const QByteArray& bytes) {
    const char* how = mode % 3 == 0 ? "block" : mode == 1 ? "stream" : "mended";
    QFile file(QDir(folder).filePath(QString::asprintf("%s-%s", name, how)));
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
        file.write(QByteArray(1, mode) + bytes) < 0) {
        throw std::runtime_error("cannot write " + file.fileName().toStdString());
    }
    ++written;
}

QByteArray compressed(const QByteArray& plain, int level) {
    QByteArray packed(plain.size() + plain.size() / 100 + 600, Qt::Uninitialized);
    auto size = static_cast<unsigned int>(packed.size());
    if (BZ2_bzBuffToBuffCompress(packed.data(), &size, const_cast<char*>(plain.constData()),
                                 static_cast<unsigned int>(plain.size()), level, 0, 30) != BZ_OK) {
        throw std::runtime_error("libbz2 could not compress");
    }
    packed.truncate(size);
    return packed;
}

// A stream as seeds of all three modes; its first block is byte-aligned after the magic.
void streamSeeds(const char* name, const QByteArray& stream) {
    const int level = stream.at(3) - '0';
    seed(name, static_cast<char>(3 * (level - 1)), stream.mid(10));
    seed(name, 1, stream);
    seed(name, 2, stream);
}

void blockSeed(const char* name, const BlockFields& fields, int level = 9) {
    const WrittenStream written = writeStream(fields, level);
    seed(name, static_cast<char>(3 * (level - 1)), written.stream.mid(10));
}

QByteArray words(qsizetype size, unsigned seed) {
    std::mt19937 random(seed);
    static const char* const kWords[] = {"ka", "vor", "len", "ath", "ur", "is", "ne", "tor", "qua", "mir"};
    QByteArray text;
    while (text.size() < size) {
        text += kWords[random() % 10];
        text += (random() % 7 == 0) ? '\n' : ' ';
    }
    text.truncate(size);
    return text;
}

QByteArray noise(qsizetype size, unsigned seed) {
    std::mt19937 random(seed);
    QByteArray bytes(size, Qt::Uninitialized);
    for (char& byte : bytes) {
        byte = static_cast<char>(random());
    }
    return bytes;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: bzip2_inflater_corpus FOLDER\n");
        return 2;
    }
    folder = QString::fromLocal8Bit(argv[1]);
    QDir().mkpath(folder);
    try {
        QByteArray all;
        for (int b = 0; b < 256; ++b) {
            all.append(static_cast<char>(b));
        }
        const struct {
            const char* name;
            QByteArray plain;
            int level;
        } plains[] = {
            {"one-byte", "k", 9},
            {"short-text", words(200, 1), 1},
            {"text", words(3000, 2), 5},
            {"noise", noise(1000, 3), 9},
            {"runs", QByteArray(5000, 'a') + QByteArray(300, 'b') + "cccc" + "d", 2},
            {"every-byte", all, 9},
            {"every-byte-runs", all.repeated(4) + QByteArray(4, '\xff') + all, 3},
            {"pattern", QByteArray("ab").repeated(600), 4},
            {"mixed", words(1500, 4) + noise(500, 5) + QByteArray(700, '\0') + words(900, 6), 7},
            {"text-level-6", words(2500, 7), 6},
            {"text-level-8", words(2500, 8), 8},
        };
        for (const auto& p : plains) {
            streamSeeds(p.name, compressed(p.plain, p.level));
        }
        seed("empty-stream", 1, compressed({}, 9));

        BlockFields randomised = soundBlock(QByteArray("abc").repeated(900));
        randomised.randomised = true;
        blockSeed("randomised", randomised);

        BlockFields sixTables = soundBlock(words(2000, 9));
        sixTables.groups = 6;
        sixTables.lengths.resize(6, sixTables.lengths[0]);
        for (std::size_t i = 0; i < sixTables.selectors.size(); ++i) {
            sixTables.selectors[i] = static_cast<int>(i * 7 % 6);
        }
        blockSeed("six-tables", sixTables);

        // Overfull: RUNA and RUNB take every code of one bit; the other symbols are out of reach.
        BlockFields overfull = soundBlock("abab");
        overfull.lengths[0].assign(overfull.lengths[0].size(), 2);
        overfull.lengths[0][0] = 1;
        overfull.lengths[0][1] = 1;
        blockSeed("overfull", overfull);
        // Incomplete: one-symbol codes of twenty bits; most bit patterns match nothing.
        BlockFields incomplete = soundBlock("xyz");
        for (std::vector<int>& table : incomplete.lengths) {
            table.assign(table.size(), 20);
        }
        blockSeed("incomplete", incomplete);

        // The most bytes a block of level 1 holds before the last step, as one run.
        BlockFields full = blockOfTransformed(QByteArray(100000, 'z'), 0);
        blockSeed("full-level-1", full, 1);
        BlockFields trailingRun = blockOfText("abcdxxxx");
        trailingRun.crc = bzip2Crc("abcdxxxx");
        blockSeed("trailing-run", trailingRun);

        std::vector<BlockFields> tiny;
        for (int i = 0; i < 6; ++i) {
            tiny.push_back(soundBlock(words(40 + 30 * i, 20 + static_cast<unsigned>(i))));
        }
        const QByteArray manyBlocks = writeStream(tiny, 1);
        seed("many-blocks", 1, manyBlocks);
        seed("many-blocks", 2, manyBlocks);
        const CraftedStream falseMark = streamWithFalseMarks(0x314159265359ull, 1, 5);
        seed("false-mark", 1, falseMark.stream);
        seed("false-mark", 2, falseMark.stream);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bzip2_inflater_corpus: %s\n", e.what());
        return 1;
    }
    std::printf("%d seeds in %s\n", written, argv[1]);
    return 0;
}
