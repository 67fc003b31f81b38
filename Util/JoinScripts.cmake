# SPDX-License-Identifier: GPL-3.0-or-later
# Joins script files into one, each ending in a line end, with CR LF line ends throughout.
#   cmake -DOUTPUT=out.js -DINPUTS=a.js;b.js -P JoinScripts.cmake
set(joined "")
foreach(input IN LISTS INPUTS)
    file(READ ${input} text)
    string(REPLACE "\r\n" "\n" text "${text}")
    if(NOT text MATCHES "\n$")
        string(APPEND text "\n")
    endif()
    string(APPEND joined "${text}")
endforeach()
string(REPLACE "\n" "\r\n" joined "${joined}")
file(WRITE ${OUTPUT}.tmp "${joined}")
file(RENAME ${OUTPUT}.tmp ${OUTPUT})
