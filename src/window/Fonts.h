// The languages' fonts, registered for this process from the executable's font resources.
//
// Thread contract: GUI thread only, with a QGuiApplication.
#pragma once

#include <QString>

#include <stdexcept>

namespace korvalen {

class StringTable;

// A font that cannot be registered. step() names the step that failed: "FindResource",
// "LoadResource" or "AddFontMemResourceEx"; it is the title of the box the player sees.
class FontFailure : public std::runtime_error {
public:
    FontFailure(const QString& step, const QString& resourceName);
    const QString& step() const { return step_; }

private:
    QString step_;
};

// Registers the font held in the named resource (names compare without regard to case).
// Returns the font's id in QFontDatabase; throws FontFailure.
int LoadFontResource(const QString& name);

// Every language's font: entries 0, 100, 200... up to the first missing or empty one, each
// "resource|face"; the resource is named by the text before the first "|". Throws FontFailure.
void registerLanguageFonts(const StringTable& table);

// What start-up does with a FontFailure: the error box "Failure" titled with the failing step,
// without an owner window. Returns the exit code the process ends with (1).
int showFontFailure(const FontFailure& failure);

}  // namespace korvalen
