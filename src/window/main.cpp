// korvalen-launcher: the program the player starts in the game's folder. It takes no notice of
// its command line; everything it is set up with is built in.
#include <QApplication>
#include <QMessageBox>

#include <exception>
#include <memory>

#include "platform/HttpClient.h"
#include "platform/PlayerEnvironment.h"
#include "skin/PngPack.h"
#include "window/DesktopShortcut.h"
#include "window/Fonts.h"
#include "window/LauncherIcon.h"
#include "window/MainWnd.h"
#include "window/SingleInstance.h"
#include "window/ToolkitStart.h"
#include "window/WindowLog.h"

using namespace korvalen;

int main(int argc, char** argv) {
    (void)argc;
    // Before anything of the launcher's own can change it.
    keepPlayerEnvironment();
    CurlGlobal curl;
    // Not even the toolkit's own options are read: it gets a command line of the launcher's.
    ToolkitStart toolkit(argv[0]);
    toolkit.beforeTheApplication();
    QApplication app(toolkit.argc(), toolkit.argv());
    toolkit.afterTheApplication();
    QApplication::setApplicationName(QStringLiteral("korvalen-launcher"));
    // Docks match the windows to the entry whose progress the launcher shows by this name.
    QGuiApplication::setDesktopFileName(launcherDesktopId());
    QApplication::setWindowIcon(launcherIcon());

    // One launcher per game folder: a second one would update the same files again.
    SingleInstance instance;
    if (instance.alreadyRunning()) {
        return 0;
    }

    std::unique_ptr<TMainForm> background;
    try {
        background = std::make_unique<TMainForm>();
        MainForm = background.get();
        MainForm->FormCreate();
        // Owned by the background, which deletes it.
        MainFormFG = new TMainForm(MainForm);
        MainFormFG->FormCreate();
    } catch (const SettingsLoadError& e) {
        qCWarning(lcWindow) << e.what();
        return 1;
    } catch (const FontFailure& e) {
        return showFontFailure(e);
    } catch (const PackLoadError& e) {
        qCWarning(lcWindow) << "image pack:" << e.what();
        return 1;
    } catch (const std::exception& e) {
        qCWarning(lcWindow) << "start-up failed:" << e.what();
        QMessageBox::critical(nullptr, QStringLiteral("Korvalen"), QString::fromUtf8(e.what()));
        return 0;
    }
    for (TMainForm* window : {MainForm, MainFormFG}) {
        window->move(screenCentre(window->size()));
        window->show();
    }
    QObject::connect(&instance, &SingleInstance::activateRequested, MainForm, &TMainForm::bringToFront);

    QApplication::exec();
    return 0;
}
