// The languages' fonts from the embedded font resources, and what start-up shows when one is
// missing.
#include <QApplication>
#include <QFontDatabase>
#include <QMessageBox>
#include <QTimer>

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "window/Fonts.h"
#include "window/StringTable.h"

namespace korvalen {
namespace {

// Follows the fonts from the embedded resources into Qt's font database, and a failure on the way
// into a message box. registerLanguageFonts works through a string table's font entries, while
// LoadFontResource loads a single font by name. Either reports trouble as a FontFailure that
// carries the name of the failed step, and showFontFailure turns that into the box. Registered
// fonts belong to the whole process, so the tests share one font database.
TEST(Fonts, EveryLanguagesFontIsRegisteredFromTheBuiltInTable) {
    registerLanguageFonts(StringTable::builtIn());
    const QStringList families = QFontDatabase::families();
    EXPECT_TRUE(families.contains(QStringLiteral("Trajan Pro")));
    EXPECT_TRUE(families.contains(QStringLiteral("Neckar")));
}

TEST(Fonts, LoadFontResourceNamesTheStepThatFailed) {
    struct Case {
        const char* name;
        // Empty when the font must load, otherwise the step that the failure must name.
        std::optional<const char*> failedStep;
    };
    const std::vector<Case> cases = {
        {"trajanpro", std::nullopt},  // names compare without regard to case
        {"NECKAR", std::nullopt},      {"NoSuchFont", "FindResource"}, {"", "FindResource"},
        {"1", "AddFontMemResourceEx"},  // the image pack is there, but it is no font
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            // Zero counts as success: Qt numbers application fonts from 0 and uses -1 for failure.
            EXPECT_GE(LoadFontResource(QString::fromLatin1(c.name)), 0);
            EXPECT_FALSE(c.failedStep.has_value());
        } catch (const FontFailure& failure) {
            ASSERT_TRUE(c.failedStep.has_value());
            EXPECT_EQ(failure.step(), QString::fromLatin1(*c.failedStep));
        }
    }
}

TEST(Fonts, RegistrationWalksTheFontEntriesUpToTheFirstEmptyOne) {
    // The table needs a key, but font entries are plain text, so its value plays no part here.
    const SettingsKey key{1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
    const QString trajan = QStringLiteral("TrajanPro|Trajan Pro");
    struct Case {
        const char* name;
        std::map<quint16, QString> entries;
        bool fails;
    };
    // Entries are 100 ids apart. With 0 and 300 filled, the walk ends at the missing 100 and never
    // asks for the resource Nope, so nothing fails.
    const std::vector<Case> cases = {
        {"stops at an empty entry", {{0, trajan}, {100, QString()}, {200, QStringLiteral("Nope|x")}}, false},
        {"stops at a missing entry", {{0, trajan}, {300, QStringLiteral("Nope|x")}}, false},
        {"an entry without a bar names no resource", {{0, trajan}, {100, QStringLiteral("Neckar")}}, true},
        {"a later missing resource",
         {{0, trajan}, {100, QStringLiteral("Neckar|Neckar")}, {200, QStringLiteral("Gone|Gone")}},
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const StringTable table(c.entries, key);
        if (c.fails) {
            try {
                registerLanguageFonts(table);
                ADD_FAILURE() << "no failure";
            } catch (const FontFailure& failure) {
                EXPECT_EQ(failure.step(), QStringLiteral("FindResource"));
            }
        } else {
            EXPECT_NO_THROW(registerLanguageFonts(table));
        }
    }
}

TEST(Fonts, AFailureIsShownAsFailureTitledWithTheStep) {
    QString title;
    QString text;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QWidget* parent = nullptr;
    // The box is modal: look at it from inside its own event loop, then close it.
    QTimer watcher;
    watcher.setInterval(10);
    QObject::connect(&watcher, &QTimer::timeout, qApp, [&] {
        // There is no modal box during the first ticks, so the timer keeps trying until one
        // appears.
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (box == nullptr) {
            return;
        }
        watcher.stop();
        title = box->windowTitle();
        text = box->text();
        icon = box->icon();
        parent = box->parentWidget();
        // Closing the box lets showFontFailure return, so everything to be checked is copied out
        // first.
        box->accept();
    });
    // The timer must run before the box opens, because showFontFailure blocks until the box is
    // closed.
    watcher.start();
    try {
        LoadFontResource(QStringLiteral("NoSuchFont"));
        FAIL() << "no failure";
    } catch (const FontFailure& failure) {
        EXPECT_EQ(showFontFailure(failure), 1);
    }
    EXPECT_EQ(title, QStringLiteral("FindResource"));
    EXPECT_EQ(text, QStringLiteral("Failure"));
    EXPECT_EQ(icon, QMessageBox::Critical);
    EXPECT_EQ(parent, nullptr);
}

}  // namespace
}  // namespace korvalen
