// How the launcher starts its toolkit: the platform to use and where its plugins come from.
//
// A launcher that runs from its bundle (the executable with its library folder beside it) runs on
// the Qt of that folder, found through the executable's RUNPATH, and takes its plugins only from
// there: a plugin of the system's Qt, or of another Qt in the folders Qt searches by default or
// that QT_PLUGIN_PATH / QT_QPA_PLATFORM_PLUGIN_PATH name, would be loaded into the bundle's Qt and
// break it. None of this is said through the environment, which the programs the launcher starts
// would inherit; it goes on the toolkit's own command line, which the launcher builds itself.
//
// Thread contract: main thread, before and right after the QApplication is made.
#pragma once

#include <QByteArray>
#include <QString>

#include <vector>

namespace korvalen {

// The bundle's library folder, beside the executable: a name no game folder holds for itself.
inline constexpr char kBundleLibraryFolder[] = "korvalen-launcher-lib";

class ToolkitStart {
public:
    // Looks where the running Qt was loaded from. program: argv[0].
    explicit ToolkitStart(const char* program);

    // The plugin folder of the bundle whose Qt this process runs on; empty when it runs on a Qt
    // of the system.
    const QString& bundlePlugins() const { return bundlePlugins_; }

    // The arguments for QApplication: the program's name, and the platform and plugin folder. The
    // two windows lie one above the other at positions the launcher gives them, which only X11 lets
    // a program do (on a Wayland desktop through its X server): xcb, or a system Qt's wayland when
    // there is no X server, unless QT_QPA_PLATFORM says otherwise. The bundle carries xcb alone.
    int& argc() { return argc_; }
    char** argv() { return pointers_.data(); }

    // Before the QApplication: the bundle's plugin folder alone. Qt adds the executable's folder
    // (the game folder) as the application is made, so afterTheApplication() takes it out again.
    void beforeTheApplication() const;
    void afterTheApplication() const;

private:
    QString bundlePlugins_;
    std::vector<QByteArray> arguments_;
    std::vector<char*> pointers_;
    int argc_ = 0;
};

}  // namespace korvalen
