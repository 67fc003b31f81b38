include(GoogleTest)

# quillet_add_test(name SOURCES ... LIBS ... [GTEST] [QTEST] [ENV VAR=VALUE ...] [LABELS ...] [TIMEOUT s])
# Every test runs with a fixed time zone and locale and a private XDG_DATA_HOME, so it never touches
# the developer's own log folder.
function(quillet_add_test name)
    cmake_parse_arguments(T "GTEST;QTEST" "TIMEOUT" "SOURCES;LIBS;ENV;LABELS" ${ARGN})
    add_executable(${name} ${T_SOURCES})
    target_link_libraries(${name} PRIVATE ${T_LIBS})
    set(data_home "${CMAKE_BINARY_DIR}/test-home/${name}")
    file(MAKE_DIRECTORY "${data_home}")
    set(env "TZ=Europe/Berlin" "LANG=C.UTF-8" "LC_ALL=C.UTF-8" "XDG_DATA_HOME=${data_home}"
            "QT_QPA_PLATFORM=offscreen" "QUILLET_TEST_ARTEFACTS=${CMAKE_BINARY_DIR}/test-artefacts" ${T_ENV})
    if(NOT T_TIMEOUT)
        set(T_TIMEOUT 300)
    endif()
    if(T_GTEST)
        target_link_libraries(${name} PRIVATE GTest::gtest GTest::gtest_main GTest::gmock)
        gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60
            PROPERTIES ENVIRONMENT "${env}" TIMEOUT ${T_TIMEOUT} LABELS "${T_LABELS}")
    else()
        add_test(NAME ${name} COMMAND ${name})
        set_tests_properties(${name} PROPERTIES ENVIRONMENT "${env}" TIMEOUT ${T_TIMEOUT} LABELS "${T_LABELS}")
    endif()
endfunction()
