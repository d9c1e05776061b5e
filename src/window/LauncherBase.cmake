# Start-up's building blocks, below the window itself: the built-in settings and string table
# (QtCore), and the fonts, the single-instance guard and the desktop entry.

# The scrambling shared with the build's string-table tool; header only.
add_library(korvalen_settings_key INTERFACE)
target_sources(korvalen_settings_key INTERFACE ${CMAKE_CURRENT_LIST_DIR}/SettingsKey.h)
target_include_directories(korvalen_settings_key INTERFACE ${CMAKE_CURRENT_LIST_DIR}/..)
target_link_libraries(korvalen_settings_key INTERFACE Qt6::Core)

add_library(korvalen_settings STATIC
    LoadSettings.cpp LoadSettings.h
    Settings.cpp Settings.h
    StringIds.h
    StringTable.cpp StringTable.h
    WindowLog.cpp WindowLog.h)
target_include_directories(korvalen_settings PUBLIC ${CMAKE_CURRENT_LIST_DIR}/..)
target_link_libraries(korvalen_settings PUBLIC korvalen_common korvalen_settings_key korvalen_update Qt6::Core)

add_library(korvalen_launcher_base STATIC
    DesktopShortcut.cpp DesktopShortcut.h
    Fonts.cpp Fonts.h
    LauncherIcon.cpp LauncherIcon.h
    SingleInstance.cpp SingleInstance.h)
target_link_libraries(korvalen_launcher_base
    PUBLIC korvalen_common korvalen_settings korvalen_skin Qt6::Core Qt6::Gui Qt6::Widgets Qt6::Network
    PRIVATE korvalen_units)
