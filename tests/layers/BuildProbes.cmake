# SPDX-License-Identifier: GPL-3.0-or-later
# Builds the layer probes (tests/layers/CMakeLists.txt): each forbidden include must fail because the
# header is not found, the allowed ones must compile. Run by ctest with BUILD_DIR and CASES.
cmake_minimum_required(VERSION 3.25)
set(allowed_targets)
set(forbidden_targets)
foreach(case IN LISTS CASES)
    string(REPLACE "|" ";" fields "${case}")
    list(GET fields 0 target)
    list(GET fields 2 expected)
    list(APPEND ${expected}_targets ${target})
endforeach()

set(failures 0)
execute_process(COMMAND ${CMAKE_COMMAND} --build ${BUILD_DIR} --target ${allowed_targets}
    RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(NOT result EQUAL 0)
    message(SEND_ERROR "an allowed include does not compile:\n${output}")
    math(EXPR failures "${failures} + 1")
endif()

# -k 0: every forbidden probe is tried, not only the first.
execute_process(COMMAND ${CMAKE_COMMAND} --build ${BUILD_DIR} --target ${forbidden_targets} -- -k 0
    RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
foreach(case IN LISTS CASES)
    string(REPLACE "|" ";" fields "${case}")
    list(GET fields 0 target)
    list(GET fields 1 header)
    list(GET fields 2 expected)
    if(NOT expected STREQUAL "forbidden")
        continue()
    endif()
    string(FIND "${output}" "${target}.cpp:1:10: fatal error: ${header}: No such file or directory" at)
    if(at EQUAL -1)
        message(SEND_ERROR "${target}: ${header} is visible to a layer below it")
        math(EXPR failures "${failures} + 1")
    else()
        message(STATUS "${target}: ${header} not visible, as it should be")
    endif()
endforeach()
if(failures GREATER 0)
    message(FATAL_ERROR "${failures} layer probe(s) went wrong:\n${output}")
endif()
