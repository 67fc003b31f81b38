# SPDX-License-Identifier: GPL-3.0-or-later
# Writes a C++ source defining `std::string NAME()` that returns the text of the input files joined,
# each ending in a line end, so that a toolkit-free writer can inline a script library.
#   cmake -DOUTPUT=out.cpp -DNAME=ChartLibraryText -DHEADER=core/ChartLibrary.h -DINPUTS=a.js;b.js -P EmbedText.cmake
set(delimiter "qlt")
set(pieces "")
foreach(input IN LISTS INPUTS)
    file(READ ${input} text)
    string(REPLACE "\r\n" "\n" text "${text}")
    if(NOT text MATCHES "\n$")
        string(APPEND text "\n")
    endif()
    string(FIND "${text}" ")${delimiter}\"" clash)
    if(NOT clash EQUAL -1)
        message(FATAL_ERROR "${input} holds the raw-string delimiter ${delimiter}")
    endif()
    # String literals stay below the 64 KiB that every compiler must accept.
    string(LENGTH "${text}" length)
    set(offset 0)
    while(offset LESS length)
        string(SUBSTRING "${text}" ${offset} 30000 piece)
        string(APPEND pieces "    R\"${delimiter}(${piece})${delimiter}\",\n")
        math(EXPR offset "${offset} + 30000")
    endwhile()
endforeach()
file(WRITE ${OUTPUT}.tmp "// Generated from ${INPUTS} at build time; do not edit.
#include \"${HEADER}\"

#include <string_view>

namespace {
constexpr std::string_view kPieces[] = {
${pieces}};
} // namespace

std::string ${NAME}() {
    std::string text;
    for (const std::string_view piece : kPieces) {
        text += piece;
    }
    return text;
}
")
file(RENAME ${OUTPUT}.tmp ${OUTPUT})
