# korvalen_add_bundle(<target> LAUNCHER <launcher target> DIR <folder>)
# The launcher's self-contained bundle in <folder>: <folder>/korvalen-launcher (the launcher,
# stripped, with the RUNPATH $ORIGIN/korvalen-launcher-lib) and <folder>/korvalen-launcher-lib, every
# shared library it and Qt's xcb platform plugin need beyond a desktop's base
# (tools/bundle/base-packages.txt), with the plugin, all as plain files. The folder's name is also
# kBundleLibraryFolder in src/window/ToolkitStart.h, by which the launcher knows its own bundle.
# What bundling needs is looked for here but missed only by a build that bundles (scripts/deps
# installs all of it).
find_package(Python3 COMPONENTS Interpreter)
find_program(KORVALEN_PATCHELF patchelf)
find_file(KORVALEN_QXCB_PLUGIN libqxcb.so PATHS ${QT6_INSTALL_PREFIX}/${QT6_INSTALL_PLUGINS}/platforms
    NO_DEFAULT_PATH)
set(KORVALEN_BUNDLE_LIB_FOLDER korvalen-launcher-lib)

function(korvalen_add_bundle target)
    cmake_parse_arguments(ARG "" "LAUNCHER;DIR" "" ${ARGN})
    if(NOT ARG_LAUNCHER OR NOT ARG_DIR)
        message(FATAL_ERROR "korvalen_add_bundle(${target}): LAUNCHER and DIR are required")
    endif()
    if(NOT Python3_Interpreter_FOUND OR NOT KORVALEN_PATCHELF OR NOT KORVALEN_QXCB_PLUGIN)
        add_custom_target(${target}
            COMMAND ${CMAKE_COMMAND} -E echo
                "${target}: bundling needs python3, patchelf and Qt's xcb plugin (qt6-qpa-plugins): run scripts/deps"
            COMMAND ${CMAKE_COMMAND} -E false
            VERBATIM)
        return()
    endif()
    set(script ${PROJECT_SOURCE_DIR}/tools/bundle/make-bundle.py)
    set(base ${PROJECT_SOURCE_DIR}/tools/bundle/base-packages.txt)
    set(stamp ${CMAKE_CURRENT_BINARY_DIR}/${target}.stamp)
    add_custom_command(OUTPUT ${stamp}
        COMMAND ${Python3_EXECUTABLE} ${script}
            --launcher $<TARGET_FILE:${ARG_LAUNCHER}> --out ${ARG_DIR}
            --lib-folder ${KORVALEN_BUNDLE_LIB_FOLDER} --base-packages ${base}
            --plugin platforms=${KORVALEN_QXCB_PLUGIN}
            # Qt's xcb layer opens the X cursor library by name when it draws a cursor.
            --loaded-by-name libXcursor.so.1
            --strip ${CMAKE_STRIP} --patchelf ${KORVALEN_PATCHELF}
        COMMAND ${CMAKE_COMMAND} -E touch ${stamp}
        DEPENDS ${ARG_LAUNCHER} ${script} ${base} ${KORVALEN_QXCB_PLUGIN}
        COMMENT "Bundling ${ARG_LAUNCHER} into ${ARG_DIR}"
        VERBATIM)
    add_custom_target(${target} DEPENDS ${stamp})
endfunction()
