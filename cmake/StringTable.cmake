# The launcher's built-in settings and its string table.
#
# The settings are fixed when the launcher is built; nothing at run time changes them. Each
# KORVALEN_* cache setting below is one of them, its default serving a demo on 127.0.0.1. An
# operator builds a launcher with their own, for example
#   cmake -B build -DKORVALEN_BASE_URL=https://patch.example.net/client/
#
# korvalen_add_string_table(<target>
#     [BASE_URL <url>] [GAME_EXE <path>] [SHORTCUT_NAME <name>] [SPARE <text>]
#     [NO_SHORTCUT <text>] [BACKUP <text>] [SETTINGS_KEY <ten words>]
#     [WEBSITE_URL <url>] [FORUM_URL <url>] [SOCIAL_URL <url>] [ACCOUNT_URL <url>])
# makes <target>, an object library that embeds the string table (the texts of resources/strings
# and the settings) as the resource ":/strings/table". Link exactly one such library into an
# executable. A setting not given takes the cache setting's value; one given as "" is empty.
# The settings reach the table through a generated file that is rewritten only when its content
# changes, so only a real change of a setting rebuilds the table and what links it.
#
# korvalen_add_text_list(<output> <source>...)
# writes <output> during the build: the texts of the sources (files as in resources/strings) as the
# elements of a QStringList initializer, for a source file that includes it between the braces.

set(KORVALEN_BASE_URL "http://127.0.0.1:8000/" CACHE STRING
    "Address of the update server's folder, ending with its separator (stored scrambled)")
set(KORVALEN_GAME_EXE "game.sh" CACHE STRING
    "The game's program, relative to the launcher's folder; data.dat lies in its folder (stored scrambled)")
set(KORVALEN_SHORTCUT_NAME "Korvalen Online" CACHE STRING
    "File name, without extension, of the desktop entry (stored scrambled)")
set(KORVALEN_SPARE "korvalen-demo" CACHE STRING "Spare text, kept and not read (stored scrambled)")
set(KORVALEN_NO_SHORTCUT "1" CACHE STRING "\"0\" puts the desktop entry in place at every start; anything else: no entry")
set(KORVALEN_BACKUP "0" CACHE STRING "\"0\": no backup of the downloaded archives; anything else: backups")
set(KORVALEN_SETTINGS_KEY "0x4b1d,0x9e37,0x2c5a,0xd00f,0x71b3,0x3e8c,0xa5f1,0x16d9,0xc2e4,0x5f07" CACHE STRING
    "The ten 16-bit words (none 0) that scramble the four scrambled settings")
set(KORVALEN_WEBSITE_URL "http://localhost:8000/website/" CACHE STRING "The operator's web site")
set(KORVALEN_FORUM_URL "http://localhost:8000/forum/" CACHE STRING "The operator's forum")
set(KORVALEN_SOCIAL_URL "http://localhost:8000/social/" CACHE STRING "The operator's social-media page")
set(KORVALEN_ACCOUNT_URL "http://localhost:8000/account/" CACHE STRING "The login page of the operator's account panel")

set(KORVALEN_STRINGS_DIR ${PROJECT_SOURCE_DIR}/resources/strings)
# korvalen-strings runs during the build; a sanitizer build's leak checker would fail it for what
# the toolkit keeps until exit.
set(KORVALEN_STRINGS_TOOL ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=0 TSAN_OPTIONS=report_bugs=0
    $<TARGET_FILE:korvalen-strings>)

function(korvalen_add_string_table target)
    set(names BASE_URL GAME_EXE SHORTCUT_NAME SPARE NO_SHORTCUT BACKUP SETTINGS_KEY
        WEBSITE_URL FORUM_URL SOCIAL_URL ACCOUNT_URL)
    cmake_parse_arguments(PARSE_ARGV 1 ARG "" "${names}" "")
    if(ARG_UNPARSED_ARGUMENTS)
        message(FATAL_ERROR "korvalen_add_string_table(${target}): unknown arguments ${ARG_UNPARSED_ARGUMENTS}")
    endif()
    # cmake_parse_arguments leaves a setting given as "" undefined, as if it were not given.
    set(given)
    if(ARGC GREATER 1)
        math(EXPR last "${ARGC} - 1")
        foreach(i RANGE 1 ${last})
            if("${ARGV${i}}" IN_LIST names)
                list(APPEND given "${ARGV${i}}")
            endif()
        endforeach()
    endif()
    foreach(name ${names})
        if(DEFINED ARG_${name})
            set(value "${ARG_${name}}")
        elseif(name IN_LIST given)
            set(value "")
        else()
            set(value "${KORVALEN_${name}}")
        endif()
        if(value MATCHES "[\r\n]")
            message(FATAL_ERROR "korvalen_add_string_table(${target}): ${name} holds a line break")
        endif()
        set(SETTING_${name} "${value}")
    endforeach()

    set(dir ${CMAKE_CURRENT_BINARY_DIR}/${target})
    configure_file(${KORVALEN_STRINGS_DIR}/settings.txt.in ${dir}/settings.txt @ONLY)
    set(sources ${KORVALEN_STRINGS_DIR}/english.txt ${KORVALEN_STRINGS_DIR}/arabic.txt)
    add_custom_command(OUTPUT ${dir}/table.bin
        COMMAND ${KORVALEN_STRINGS_TOOL} --out ${dir}/table.bin --settings ${dir}/settings.txt ${sources}
        DEPENDS korvalen-strings ${dir}/settings.txt ${sources}
        COMMENT "Building the string table ${target}" VERBATIM)

    file(WRITE ${dir}/table.qrc.in
        "<RCC>\n<qresource prefix=\"/strings\">\n<file alias=\"table\">${dir}/table.bin</file>\n</qresource>\n</RCC>\n")
    configure_file(${dir}/table.qrc.in ${dir}/table.qrc COPYONLY)
    # Uncompressed: the table is small, and what it holds stays as the build stored it.
    add_custom_command(OUTPUT ${dir}/qrc_${target}.cpp
        COMMAND Qt6::rcc --no-compress --name ${target} --output ${dir}/qrc_${target}.cpp ${dir}/table.qrc
        DEPENDS ${dir}/table.qrc ${dir}/table.bin
        COMMENT "Embedding the string table ${target}" VERBATIM)
    # An object library, so that the resource's registration is linked in although nothing
    # refers to it by name.
    add_library(${target} OBJECT ${dir}/qrc_${target}.cpp)
    target_link_libraries(${target} PUBLIC Qt6::Core)
endfunction()

function(korvalen_add_text_list output)
    add_custom_command(OUTPUT ${output}
        COMMAND ${KORVALEN_STRINGS_TOOL} --text-list ${output} ${ARGN}
        DEPENDS korvalen-strings ${ARGN}
        COMMENT "Writing the text list ${output}" VERBATIM)
endfunction()
