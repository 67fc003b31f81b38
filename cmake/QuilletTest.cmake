# SPDX-License-Identifier: GPL-3.0-or-later
include(GoogleTest)

# Tests of the chart server's ports from 20000 run in a network namespace of their own
# (tests/support/private_network.sh), so that a Quillet the developer has open, or a test run beside
# this one, cannot take their ports. Where this machine cannot make one, they share the loopback,
# take the chart_ports lock so that at least this run's tests do not collide, and skip when another
# program holds a port.
set(QUILLET_PRIVATE_NETWORK ${CMAKE_SOURCE_DIR}/tests/support/private_network.sh)
execute_process(COMMAND ${QUILLET_PRIVATE_NETWORK} --check RESULT_VARIABLE private_network_check
    OUTPUT_QUIET ERROR_QUIET)
if(private_network_check EQUAL 0)
    set(QUILLET_HAVE_PRIVATE_NETWORK ON)
else()
    set(QUILLET_HAVE_PRIVATE_NETWORK OFF)
    message(STATUS "No private network namespace here: the chart port tests share the loopback")
endif()

# quillet_uses_chart_ports(test ...): for tests whose command runs under ${QUILLET_PRIVATE_NETWORK}.
function(quillet_uses_chart_ports)
    if(NOT QUILLET_HAVE_PRIVATE_NETWORK)
        set_tests_properties(${ARGN} PROPERTIES RESOURCE_LOCK chart_ports)
    endif()
endfunction()

# A Qt Test program that skipped a function and failed none is shown as skipped, not as passed.
set(QUILLET_QTEST_SKIPPED "Totals: [0-9]+ passed, 0 failed, [1-9][0-9]* skipped")

# quillet_add_test(name SOURCES ... LIBS ... [GTEST] [QTEST] [CHART_PORTS] [ENV VAR=VALUE ...]
#                  [LABELS ...] [TIMEOUT s] [WRAPPER COMMAND ...])
# LABELS defaults to unit. CHART_PORTS: the test listens on the chart server's ports, and so runs in a
# network namespace of its own where it can. WRAPPER (not with GTEST): a command the test program is
# run through, such as one that starts the services it needs.
# Every test runs with a fixed time zone and locale and a private XDG_DATA_HOME and XDG_CONFIG_HOME, so
# it never touches the developer's own log folder nor reads their store setting.
function(quillet_add_test name)
    cmake_parse_arguments(T "GTEST;QTEST;CHART_PORTS" "TIMEOUT" "SOURCES;LIBS;ENV;LABELS;WRAPPER" ${ARGN})
    if(NOT T_LABELS)
        set(T_LABELS unit)
    endif()
    add_executable(${name} ${T_SOURCES})
    target_link_libraries(${name} PRIVATE ${T_LIBS})
    target_include_directories(${name} PRIVATE ${QUILLET_LAYER_ROOTS}/tests)
    set(data_home "${CMAKE_BINARY_DIR}/test-home/${name}")
    file(MAKE_DIRECTORY "${data_home}")
    set(env "TZ=Europe/Berlin" "LANG=C.UTF-8" "LC_ALL=C.UTF-8" "XDG_DATA_HOME=${data_home}"
            "XDG_CONFIG_HOME=${data_home}/config"
            "XDG_CACHE_HOME=${data_home}/cache"
            "QT_QPA_PLATFORM=offscreen" "QUILLET_TEST_ARTEFACTS=${CMAKE_BINARY_DIR}/test-artefacts" ${T_ENV})
    if(NOT T_TIMEOUT)
        set(T_TIMEOUT 300)
    endif()
    if(T_GTEST)
        target_link_libraries(${name} PRIVATE GTest::gtest GTest::gtest_main GTest::gmock)
        # gtest_discover_tests hands its PROPERTIES through a generated script that splits every list
        # into separate arguments, so the environment and labels are set by a script of our own, which
        # ctest reads after the list of discovered tests.
        gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 TEST_LIST ${name}_TESTS)
        set(properties_script "${CMAKE_CURRENT_BINARY_DIR}/${name}_properties.cmake")
        file(WRITE "${properties_script}"
            "foreach(test IN LISTS ${name}_TESTS)\n"
            "    set_tests_properties(\"\${test}\" PROPERTIES ENVIRONMENT [==[${env}]==]\n"
            "        TIMEOUT ${T_TIMEOUT} LABELS [==[${T_LABELS}]==])\n"
            "endforeach()\n")
        set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${properties_script}")
    else()
        if(T_CHART_PORTS)
            add_test(NAME ${name} COMMAND ${QUILLET_PRIVATE_NETWORK} ${T_WRAPPER} $<TARGET_FILE:${name}>)
            quillet_uses_chart_ports(${name})
        else()
            add_test(NAME ${name} COMMAND ${T_WRAPPER} $<TARGET_FILE:${name}>)
        endif()
        set_tests_properties(${name} PROPERTIES ENVIRONMENT "${env}" TIMEOUT ${T_TIMEOUT} LABELS "${T_LABELS}"
            SKIP_REGULAR_EXPRESSION "${QUILLET_QTEST_SKIPPED}")
    endif()
endfunction()
