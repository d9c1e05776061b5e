// Contents for the extractor's tests, deterministic for a seed.
#pragma once

#include <QByteArray>
#include <QtGlobal>

namespace korvalen::test {

// Text of words drawn from a small vocabulary: it compresses about three to one, as game data
// might, without being trivially repetitive.
QByteArray wordText(qsizetype size, quint32 seed);
// Bytes that do not compress: the archive is a little larger than the plain file.
QByteArray noise(qsizetype size, quint32 seed);

}  // namespace korvalen::test
