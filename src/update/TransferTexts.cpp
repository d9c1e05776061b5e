#include "TransferTexts.h"

#include <QLocale>

namespace korvalen {

namespace {
constexpr qint64 kGigabyte = 1000000000;

// QLocale::toString would write a locale's own digits (Arabic-Indic under ar_EG, say) beside the
// ASCII percentage; the amount keeps ASCII digits and takes only the user's decimal separator.
QString decimal(double value, int digits) {
    QString text = QString::asprintf("%.*f", digits, value);
    const qsizetype point = text.indexOf(QLatin1Char('.'));
    if (point >= 0) {
        text.replace(point, 1, QLocale().decimalPoint());  // the user's, unless the application set another
    }
    return text;
}

}  // namespace

QString amountText(qint64 bytes) {
    return bytes <= kGigabyte ? decimal(double(bytes) * 1e-6, 1) + QStringLiteral(" MB")
                              : decimal(double(bytes) * 1e-9, 1) + QStringLiteral(" GB");
}

QString totalSizeText(qint64 totalBytes) {
    return QStringLiteral("of ") + amountText(totalBytes);
}

QString sizeText(qint64 bytesDone, const QString& totalSizeText, qint64 percent) {
    return QStringLiteral("%1 %2 (%3%)").arg(amountText(bytesDone), totalSizeText, QString::number(percent));
}

qint64 percentDone(qint64 bytesDone, qint64 totalBytes) {
    return ((bytesDone + 1) * 100) / (totalBytes + 1);
}

QString speedText(double speed) {
    if (speed < 1000) {
        return decimal(speed, 0) + QStringLiteral(" B/s");
    }
    if (speed < 1000000) {
        return decimal(speed * 0.001, 0) + QStringLiteral(" KB/s");
    }
    return decimal(speed * 1e-6, 1) + QStringLiteral(" MB/s");
}

}  // namespace korvalen
