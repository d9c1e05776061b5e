// bzip2 archives and MD5 texts made in memory, for fixtures.
#pragma once

#include <QByteArray>
#include <QString>

#include <sys/types.h>

namespace korvalen::test {

// blockSize from 1 to 9 (hundreds of kilobytes): the same file in other archives.
QByteArray bzip2(const QByteArray& plain, int blockSize = 9);
QString md5Hex(const QByteArray& bytes);  // 32 upper-case digits
// Deterministic bytes that compress a little but not to nothing.
QByteArray sampleBytes(qsizetype size, quint32 seed);
bool writeFile(const QString& path, const QByteArray& bytes);  // creates missing folders
// The same, then the mode set exactly, whatever the umask: for builds that must run, or a mode that
// a later step is expected to replace.
bool writeFile(const QString& path, const QByteArray& bytes, mode_t mode);
QByteArray readFile(const QString& path);

}  // namespace korvalen::test
