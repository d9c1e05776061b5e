#include "TransferTexts.h"

#include <QLocale>

namespace korvalen {

namespace {
constexpr qint64 kGigabyte = 1000000000;

QString decimal(double value, int digits) {
    QLocale locale;  // the user's, unless the application set another default
    locale.setNumberOptions(QLocale::OmitGroupSeparator);
    return locale.toString(value, 'f', digits);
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
