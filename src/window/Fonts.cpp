/*
 * Walks the string table one language at a time, cuts the resource name out of each entry and
 * hands that resource's bytes to Qt's font database. The first step that fails throws, which ends
 * the walk and leaves the fonts before it registered; showFontFailure() turns the exception into a
 * log line, a message box and an exit code.
 */
#include "window/Fonts.h"

#include <QFile>
#include <QFileInfo>
#include <QFontDatabase>
#include <QMessageBox>

#include "skin/Rcdata.h"
#include "window/StringIds.h"
#include "window/StringTable.h"
#include "window/WindowLog.h"

namespace korvalen {

FontFailure::FontFailure(const QString& step, const QString& resourceName)
    : std::runtime_error(
          (step + QStringLiteral(" failed for the font resource \"") + resourceName + QLatin1Char('"'))
              .toStdString()),
      step_(step) {}

int LoadFontResource(const QString& name) {
    const QString path = rcdataPath(name);
    // An empty name would name the resource folder itself.
    if (!QFileInfo(path).isFile()) {
        throw FontFailure(QStringLiteral("FindResource"), name);
    }
    QFile resource(path);
    if (!resource.open(QIODevice::ReadOnly)) {
        throw FontFailure(QStringLiteral("LoadResource"), name);
    }
    const int id = QFontDatabase::addApplicationFontFromData(resource.readAll());
    // Qt answers -1 when it cannot load the data as a font.
    if (id < 0) {
        throw FontFailure(QStringLiteral("AddFontMemResourceEx"), name);
    }
    return id;
}

void registerLanguageFonts(const StringTable& table) {
    // An int can pass 0xffff and end the loop; a quint16 would wrap round to low ids instead.
    for (int base = stringId::englishBase; base <= 0xffff; base += stringId::languageStep) {
        const QString entry = table.text(static_cast<quint16>(base));
        if (entry.isEmpty()) {
            return;
        }
        // No "|" leaves the name empty, which no resource has.
        const qsizetype bar = entry.indexOf(QLatin1Char('|'));
        LoadFontResource(bar < 0 ? QString() : entry.left(bar));
    }
}

int showFontFailure(const FontFailure& failure) {
    qCWarning(lcWindow) << failure.what();
    QMessageBox::critical(nullptr, failure.step(), QStringLiteral("Failure"));
    return 1;
}

}  // namespace korvalen
