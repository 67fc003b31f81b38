include(GoogleTest)

# quillet_add_test(name SOURCES ... LIBS ... [GTEST] [QTEST] [ENV VAR=VALUE ...] [LABELS ...] [TIMEOUT s])
# Every test runs with a fixed time zone and locale and a private XDG_DATA_HOME and XDG_CONFIG_HOME, so
# it never touches the developer's own log folder nor reads their store setting.
function(quillet_add_test name)
    cmake_parse_arguments(T "GTEST;QTEST" "TIMEOUT" "SOURCES;LIBS;ENV;LABELS" ${ARGN})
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
        add_test(NAME ${name} COMMAND ${name})
        set_tests_properties(${name} PROPERTIES ENVIRONMENT "${env}" TIMEOUT ${T_TIMEOUT} LABELS "${T_LABELS}")
    endif()
endfunction()
