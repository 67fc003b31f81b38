# SPDX-License-Identifier: GPL-3.0-or-later
# The layers of the program and the rules between them:
#   base <- mailstore (GMime) <- core (+ the log) <- request handling <- chart server, CLI <- ui <- app
# Each layer is one library target. A target sees only the headers of its own layer and of the layers it
# links: every layer gets an include root of its own in the build folder holding links to its folders and
# headers, so an include of a header from a layer above fails to compile. quillet_check_layers() then
# checks the link graph at configure time: no layer links one above it, and the toolkit-free layers reach
# no Qt target, also not through an interface library.

set(QUILLET_LAYER_ROOTS ${CMAKE_BINARY_DIR}/layers)

# quillet_make_include_root(name [FOLDERS folder ...] [HEADERS folder/Header.h ...])
# Makes the include root ${QUILLET_LAYER_ROOTS}/name holding the named folders of the source tree and
# the named single headers (for a folder shared by two layers), at their paths relative to the source
# root.
function(quillet_make_include_root name)
    cmake_parse_arguments(L "" "" "FOLDERS;HEADERS" ${ARGN})
    set(root ${QUILLET_LAYER_ROOTS}/${name})
    file(MAKE_DIRECTORY ${root})
    foreach(path IN LISTS L_FOLDERS L_HEADERS)
        if(NOT EXISTS ${CMAKE_SOURCE_DIR}/${path})
            message(FATAL_ERROR "layer ${target}: ${path} does not exist")
        endif()
        get_filename_component(parent ${root}/${path} DIRECTORY)
        file(MAKE_DIRECTORY ${parent})
        file(CREATE_LINK ${CMAKE_SOURCE_DIR}/${path} ${root}/${path} SYMBOLIC)
    endforeach()
endfunction()

# quillet_layer_include_root(target [FOLDERS ...] [HEADERS ...]): the include root of a layer target,
# made as above and given to the target and everything that links it.
function(quillet_layer_include_root target)
    quillet_make_include_root(${target} ${ARGN})
    target_include_directories(${target} PUBLIC ${QUILLET_LAYER_ROOTS}/${target})
endfunction()

# The layer targets, lowest first, and the layers each may link. The rest of the link graph (tests,
# benchmarks, executables) sits on top and may link anything.
set(QUILLET_LAYERS quillet_base quillet_mailstore quillet_core quillet_request quillet_server
    quillet_report_lib quillet_ui quillet_app)
set(QUILLET_LAYER_ALLOWED_quillet_base "")
set(QUILLET_LAYER_ALLOWED_quillet_mailstore quillet_base)
set(QUILLET_LAYER_ALLOWED_quillet_core quillet_base quillet_mailstore)
set(QUILLET_LAYER_ALLOWED_quillet_request quillet_base quillet_mailstore quillet_core)
set(QUILLET_LAYER_ALLOWED_quillet_server quillet_base quillet_mailstore quillet_core quillet_request)
set(QUILLET_LAYER_ALLOWED_quillet_report_lib quillet_base quillet_mailstore quillet_core quillet_request)
set(QUILLET_LAYER_ALLOWED_quillet_ui quillet_base quillet_mailstore quillet_core quillet_request quillet_server)
set(QUILLET_LAYER_ALLOWED_quillet_app
    quillet_base quillet_mailstore quillet_core quillet_request quillet_server quillet_ui)
# The layers that must stay free of the toolkit.
set(QUILLET_LAYERS_WITHOUT_QT quillet_base quillet_mailstore quillet_core quillet_request quillet_report_lib)

# The names a link item stands for, with $<LINK_ONLY:x> and similar wrappers taken off.
function(_quillet_link_item_names item out)
    string(REGEX REPLACE "\\$<[A-Za-z_]+:([^$<>]*)>" "\\1" item "${item}")
    string(REGEX REPLACE "\\$<[^>]*>" "" item "${item}")
    string(REPLACE "," ";" names "${item}")
    set(${out} ${names} PARENT_SCOPE)
endfunction()

# Every target reachable from target over the link graph (its own links, then the interface links of
# each target it reaches), in out.
function(_quillet_link_closure target out)
    set(seen)
    set(queue ${target})
    while(queue)
        list(POP_FRONT queue current)
        if(NOT TARGET ${current})
            continue()
        endif()
        get_target_property(aliased ${current} ALIASED_TARGET)
        if(aliased)
            set(current ${aliased})
        endif()
        set(links)
        if(current STREQUAL target)
            get_target_property(own ${current} LINK_LIBRARIES)
            if(own)
                list(APPEND links ${own})
            endif()
        endif()
        get_target_property(interface ${current} INTERFACE_LINK_LIBRARIES)
        if(interface)
            list(APPEND links ${interface})
        endif()
        foreach(item IN LISTS links)
            _quillet_link_item_names("${item}" names)
            foreach(name IN LISTS names)
                if(name AND NOT name IN_LIST seen)
                    list(APPEND seen ${name})
                    list(APPEND queue ${name})
                endif()
            endforeach()
        endforeach()
    endwhile()
    set(${out} ${seen} PARENT_SCOPE)
endfunction()

function(quillet_check_layers)
    foreach(layer IN LISTS QUILLET_LAYERS)
        if(NOT TARGET ${layer})
            continue()
        endif()
        _quillet_link_closure(${layer} reached)
        foreach(name IN LISTS reached)
            if(name IN_LIST QUILLET_LAYERS AND NOT name IN_LIST QUILLET_LAYER_ALLOWED_${layer})
                message(FATAL_ERROR "layer ${layer} links ${name}, a layer above it or beside it; "
                                    "it may link: ${QUILLET_LAYER_ALLOWED_${layer}}")
            endif()
            if(layer IN_LIST QUILLET_LAYERS_WITHOUT_QT AND name MATCHES "^Qt[0-9]*::|(^|/)libQt[0-9]")
                message(FATAL_ERROR "layer ${layer} must stay free of Qt, yet reaches ${name} "
                                    "(it links: ${reached})")
            endif()
        endforeach()
    endforeach()
endfunction()
