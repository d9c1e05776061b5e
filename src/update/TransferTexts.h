// The texts of the size and speed lines. Decimal units (1 KB = 1000 bytes); ASCII digits, no group
// separator, and the user's decimal separator.
//
// Thread contract: pure functions, safe from any thread.
#pragma once

#include <QString>
#include <QtGlobal>

namespace korvalen {

// "45.6 MB", or "1.2 GB" above 1 000 000 000 bytes.
QString amountText(qint64 bytes);
// "of 45.6 MB", or "of 1.2 GB" above 1 000 000 000 bytes.
QString totalSizeText(qint64 totalBytes);
// "12.3 MB of 45.6 MB (27%)"; the amount's unit is chosen by bytesDone alone.
QString sizeText(qint64 bytesDone, const QString& totalSizeText, qint64 percent);
// ((bytesDone + 1) * 100) div (totalBytes + 1): 0 at the start, 100 at the end, more when the
// downloads are larger than the manifest said.
qint64 percentDone(qint64 bytesDone, qint64 totalBytes);
// "999 B/s", "12 KB/s", "1.5 MB/s".
QString speedText(double bytesPerSecond);

}  // namespace korvalen
