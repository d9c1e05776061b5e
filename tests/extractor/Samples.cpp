/*
 * Each generator seeds its own engine and shares no state, so within one build equal arguments
 * give equal bytes, whatever was called before.
 */
#include "Samples.h"

#include <QList>

#include <random>

namespace korvalen::test {

QByteArray wordText(qsizetype size, quint32 seed) {
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> letter('a', 'z');
    std::uniform_int_distribution<int> length(2, 9);
    QList<QByteArray> words(2000);
    for (QByteArray& word : words) {
        for (int i = length(random); i > 0; --i) {
            word.append(static_cast<char>(letter(random)));
        }
    }
    std::uniform_int_distribution<qsizetype> pick(0, words.size() - 1);
    QByteArray text;
    // The last append starts at size - 1 at most and adds up to nine letters and a space, so the
    // text peaks at size + 9 before the cut.
    text.reserve(size + 10);
    while (text.size() < size) {
        text.append(words.at(pick(random))).append(' ');
    }
    text.truncate(size);
    return text;
}

QByteArray noise(qsizetype size, quint32 seed) {
    std::mt19937 random(seed);
    QByteArray bytes(size, Qt::Uninitialized);
    for (char& byte : bytes) {
        // One draw per byte, of which the low eight bits are kept.
        byte = static_cast<char>(random());
    }
    return bytes;
}

}  // namespace korvalen::test
