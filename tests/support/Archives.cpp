/*
 * Makes fixture contents in memory and carries them to and from disk. A test typically takes
 * repeatable bytes from sampleBytes, packs them with bzip2, names them by md5Hex and writes them
 * with writeFile. The functions share no state; a failed compression throws, while the file
 * functions report through their result.
 */
#include "Archives.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <bzlib.h>
#include <sys/stat.h>

#include <stdexcept>

namespace korvalen::test {

QByteArray bzip2(const QByteArray& plain, int blockSize) {
    // The library asks for room for the plain size plus 1% plus 600 bytes: 1000 bytes get a buffer
    // of 1610.
    QByteArray out(plain.size() + plain.size() / 100 + 600, '\0');
    // Goes in as the buffer's capacity and comes back as the archive's true length, to which the
    // buffer is then cut.
    auto length = static_cast<unsigned int>(out.size());
    const int rc = BZ2_bzBuffToBuffCompress(out.data(), &length, const_cast<char*>(plain.constData()),
                                            static_cast<unsigned int>(plain.size()), blockSize, 0, 0);
    if (rc != BZ_OK) {
        throw std::runtime_error("bzip2 failed");
    }
    out.resize(length);
    return out;
}

QString md5Hex(const QByteArray& bytes) {
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Md5).toHex().toUpper());
}

QByteArray sampleBytes(qsizetype size, quint32 seed) {
    QByteArray out(size, '\0');
    // The + 1 gives seed 0 the state 1; from a state of 0 the shifts below would yield 0 for ever.
    quint32 x = seed * 2654435761u + 1;
    for (qsizetype i = 0; i < size; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        // The alphabet has 22 characters, so the remainder, 0 to 21, does not reach the literal's
        // closing null.
        out[i] = static_cast<char>("abcdefghij0123456789 \n"[x % 22]);
    }
    return out;
}

bool writeFile(const QString& path, const QByteArray& bytes) {
    // The result is not looked at: if the folder could not be made, the open below fails and gives
    // false.
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

bool writeFile(const QString& path, const QByteArray& bytes, mode_t mode) {
    // The mode comes last, when the file is already written and closed, so even a read-only mode
    // does not hinder the writing.
    return writeFile(path, bytes) && ::chmod(QFile::encodeName(path).constData(), mode) == 0;
}

QByteArray readFile(const QString& path) {
    QFile file(path);
    // A file that cannot be opened and an empty file both give an empty array.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

}  // namespace korvalen::test
