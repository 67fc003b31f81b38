# SPDX-License-Identifier: GPL-3.0-or-later
# The chart library with the program's value axis, compiled into the core for the HTML report, from
# the same npm package and addition that the chart page serves.
set(QUILLET_CHART_LIBRARY_INPUTS ${CMAKE_SOURCE_DIR}/node_modules/chart.js/Chart.js ${CMAKE_SOURCE_DIR}/res/ChartExtras.js)
if(NOT EXISTS ${CMAKE_SOURCE_DIR}/node_modules/chart.js/Chart.js)
    message(FATAL_ERROR "node_modules/chart.js/Chart.js is missing: run scripts/setup.sh (it runs npm ci for the chart library)")
endif()
set(chart_library_cpp ${CMAKE_BINARY_DIR}/generated/ChartLibrary.cpp)
string(REPLACE ";" "\\;" chart_library_inputs "${QUILLET_CHART_LIBRARY_INPUTS}")
add_custom_command(OUTPUT ${chart_library_cpp}
    COMMAND ${CMAKE_COMMAND} -DOUTPUT=${chart_library_cpp} -DNAME=ChartLibraryText -DHEADER=core/ChartLibrary.h
            "-DINPUTS=${chart_library_inputs}" -P ${CMAKE_SOURCE_DIR}/cmake/EmbedText.cmake
    DEPENDS ${QUILLET_CHART_LIBRARY_INPUTS} ${CMAKE_SOURCE_DIR}/cmake/EmbedText.cmake
    COMMENT "Embedding the chart library for the HTML report")
