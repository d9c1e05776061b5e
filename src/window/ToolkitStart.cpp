/*
 * Finds the file the running QtCore came from and, from its folder, decides on plugins and
 * platform. The constructor builds an argument list that must outlive the QApplication, since Qt
 * keeps references to argc and argv. The bundle's library path is set before the application
 * exists and again after.
 */
#include "window/ToolkitStart.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <dlfcn.h>
#include <link.h>

namespace korvalen {

namespace {

// The file QtCore was loaded from, as the dynamic loader has it.
QString qtCoreFile() {
    // RTLD_NOLOAD yields a handle only to a library already in the process, so the lookup never
    // loads a second Qt.
    void* handle = ::dlopen("libQt6Core.so.6", RTLD_LAZY | RTLD_NOLOAD);
    if (handle == nullptr) {
        return {};
    }
    link_map* map = nullptr;
    QString file;
    if (::dlinfo(handle, RTLD_DI_LINKMAP, &map) == 0 && map != nullptr && map->l_name != nullptr) {
        file = QFile::decodeName(map->l_name);
    }
    ::dlclose(handle);
    return file;
}

QString bundlePluginFolder() {
    const QFileInfo core(qtCoreFile());
    if (core.fileName().isEmpty() || core.absoluteDir().dirName() != QLatin1String(kBundleLibraryFolder)) {
        return {};
    }
    const QString plugins = core.absolutePath() + QStringLiteral("/plugins");
    return QFileInfo(plugins + QStringLiteral("/platforms")).isDir() ? plugins : QString();
}

}  // namespace

ToolkitStart::ToolkitStart(const char* program) : bundlePlugins_(bundlePluginFolder()) {
    arguments_.emplace_back(program != nullptr ? program : "korvalen-launcher");
    if (!bundlePlugins_.isEmpty()) {
        arguments_.emplace_back("-platform");
        arguments_.emplace_back("xcb");
        arguments_.emplace_back("-platformpluginpath");
        arguments_.push_back(QFile::encodeName(bundlePlugins_ + QStringLiteral("/platforms")));
    } else if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) {
        arguments_.emplace_back("-platform");
        arguments_.emplace_back("xcb;wayland");
    }
    // Pointers are taken only once the list is complete; changing arguments_ afterwards could
    // leave them dangling.
    for (QByteArray& argument : arguments_) {
        pointers_.push_back(argument.data());
    }
    argc_ = static_cast<int>(arguments_.size());
    // argv ends with a null that argc_ does not count: 5 arguments make 6 pointers.
    pointers_.push_back(nullptr);
}

void ToolkitStart::beforeTheApplication() const {
    if (!bundlePlugins_.isEmpty()) {
        QCoreApplication::setLibraryPaths({bundlePlugins_});
    }
}

void ToolkitStart::afterTheApplication() const {
    beforeTheApplication();
}

}  // namespace korvalen
