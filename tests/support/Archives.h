// bzip2 archives and MD5 texts made in memory, for fixtures.
#pragma once

#include <QByteArray>
#include <QString>

namespace korvalen::test {

QByteArray bzip2(const QByteArray& plain);
QString md5Hex(const QByteArray& bytes);  // 32 upper-case digits
// Deterministic bytes that compress a little but not to nothing.
QByteArray sampleBytes(qsizetype size, quint32 seed);
bool writeFile(const QString& path, const QByteArray& bytes);  // creates missing folders
QByteArray readFile(const QString& path);

}  // namespace korvalen::test
