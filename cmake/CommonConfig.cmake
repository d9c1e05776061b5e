# One place for the flags every target of the project carries.

# Warnings are errors only where asked for (scripts/test does): a distributor's or operator's
# build must not fail because a newer compiler finds something new to warn about.
option(KORVALEN_WERROR "Treat compiler warnings as errors" OFF)

add_library(korvalen_common INTERFACE)
target_compile_features(korvalen_common INTERFACE cxx_std_20)
target_compile_options(korvalen_common INTERFACE
    -Wall -Wextra -Wnon-virtual-dtor -Wold-style-cast -Wcast-qual
    $<$<CXX_COMPILER_ID:GNU>:-Wshadow=local>
    $<$<BOOL:${KORVALEN_WERROR}>:-Werror>)
target_compile_definitions(korvalen_common INTERFACE
    QT_NO_CAST_FROM_ASCII
    QT_NO_CAST_TO_ASCII
    QT_NO_CONTEXTLESS_CONNECT
    QT_NO_NARROWING_CONVERSIONS_IN_CONNECT
    QT_NO_URL_CAST_FROM_STRING
    $<$<CONFIG:Release,RelWithDebInfo>:_GLIBCXX_ASSERTIONS QT_FORCE_ASSERTS>)

if(KORVALEN_ASAN AND KORVALEN_TSAN)
    message(FATAL_ERROR "KORVALEN_ASAN and KORVALEN_TSAN cannot be combined")
endif()
if(KORVALEN_ASAN)
    target_compile_options(korvalen_common INTERFACE
        -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
    target_link_options(korvalen_common INTERFACE -fsanitize=address,undefined)
endif()
if(KORVALEN_TSAN)
    target_compile_options(korvalen_common INTERFACE -fsanitize=thread -fno-omit-frame-pointer)
    target_link_options(korvalen_common INTERFACE -fsanitize=thread)
endif()
