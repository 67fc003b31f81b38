# SPDX-License-Identifier: GPL-3.0-or-later
# Installing Quillet like any desktop program: the two programs, the menu entry, the icons, the AppStream
# metainfo, the man pages and the Debian package's documents, at the GNU install folders; and the Debian
# package made of exactly these by CPack (scripts/package.sh). Included from the top CMakeLists after
# every target is defined.
include(GNUInstallDirs)

set(QUILLET_APP_ID org.example.Quillet)
set(packaging_source ${CMAKE_SOURCE_DIR}/packaging)
set(packaging_build ${CMAKE_BINARY_DIR}/packaging)
file(MAKE_DIRECTORY ${packaging_build})
set(packaging_outputs)

find_program(GZIP_PROGRAM gzip REQUIRED)
# Compressed the way Debian's tools do: best compression, no name or time stamp in the header.
function(quillet_gzip input output)
    add_custom_command(OUTPUT ${output}
        COMMAND ${GZIP_PROGRAM} -9nc ${input} > ${output}
        DEPENDS ${input} VERBATIM)
endfunction()

# The man pages carry the version; their OPTIONS follow each program's --help (tests/packaging checks).
set(man_pages quillet-report)
if(QUILLET_BUILD_GUI)
    list(APPEND man_pages quillet)
endif()
foreach(page IN LISTS man_pages)
    configure_file(${packaging_source}/man/${page}.1.in ${packaging_build}/${page}.1 @ONLY)
    quillet_gzip(${packaging_build}/${page}.1 ${packaging_build}/${page}.1.gz)
    list(APPEND packaging_outputs ${packaging_build}/${page}.1.gz)
    install(FILES ${packaging_build}/${page}.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endforeach()

install(TARGETS quillet-report RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

if(QUILLET_BUILD_GUI)
    install(TARGETS quillet RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
    # The program names its menu entry to the desktop (QGuiApplication::desktopFileName).
    target_compile_definitions(quillet PRIVATE QUILLET_APP_ID="${QUILLET_APP_ID}")
    install(FILES ${packaging_source}/${QUILLET_APP_ID}.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
    configure_file(${packaging_source}/${QUILLET_APP_ID}.metainfo.xml.in
        ${packaging_build}/${QUILLET_APP_ID}.metainfo.xml @ONLY)
    install(FILES ${packaging_build}/${QUILLET_APP_ID}.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)

    # The icon: the scalable drawing and, for the menus that want pixels, PNGs rendered from it.
    set(icon_svg ${packaging_source}/icons/quillet.svg)
    install(FILES ${icon_svg} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
    find_program(RSVG_CONVERT rsvg-convert)
    if(RSVG_CONVERT)
        foreach(size IN ITEMS 16 22 24 32 48 64 128 256)
            set(png ${packaging_build}/icons/${size}x${size}/quillet.png)
            add_custom_command(OUTPUT ${png}
                COMMAND ${CMAKE_COMMAND} -E make_directory ${packaging_build}/icons/${size}x${size}
                COMMAND ${RSVG_CONVERT} --width ${size} --height ${size} --output ${png} ${icon_svg}
                DEPENDS ${icon_svg} VERBATIM)
            list(APPEND packaging_outputs ${png})
            install(FILES ${png} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps)
        endforeach()
    else()
        message(WARNING "rsvg-convert is missing (scripts/setup.sh installs librsvg2-bin): the PNG icons are not "
                        "made, and only the scalable icon is installed")
    endif()
endif()

# The Debian package's own documents.
configure_file(${packaging_source}/changelog.in ${packaging_build}/changelog @ONLY)
quillet_gzip(${packaging_build}/changelog ${packaging_build}/changelog.gz)
list(APPEND packaging_outputs ${packaging_build}/changelog.gz)
install(FILES ${packaging_source}/copyright ${packaging_build}/changelog.gz
    DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/quillet)

add_custom_target(quillet_packaging_files ALL DEPENDS ${packaging_outputs})

# The Debian package, from this build tree (cpack, or scripts/package.sh). Its Depends come from
# dpkg-shlibdeps over the installed programs.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quillet)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "fenwold <${QUILLET_SUPPORT_ADDRESS}>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "see how much mail you send and receive")
# CPack puts the summary before it as the first line.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "Quillet walks the Sent folder and the Inbox of your mail store, counts the\n"
    "mails of a period per year, month, day or hour and per contact, and draws\n"
    "three bar charts: mail sent and received per period, your top ten senders\n"
    "and your top ten receivers.\n"
    ".\n"
    "It reads Maildir, mbox and MH folders, Thunderbird profiles, KMail's local\n"
    "folders, the folders of Evolution, Geary, Claws Mail, Sylpheed and mutt, and\n"
    "IMAP accounts (over TLS, with the password from the keyring or ~/.netrc), and\n"
    "finds the store on its own. The counts can be exported as CSV, or as a report\n"
    "with recipients, domains and hours of the week, as JSON or a self-contained\n"
    "HTML page.\n"
    ".\n"
    "The package holds the desktop program quillet and quillet-report, the same\n"
    "analysis on the command line for scripts and machines without a display.")
string(REPLACE ";" "" CPACK_DEBIAN_PACKAGE_DESCRIPTION "${CPACK_DEBIAN_PACKAGE_DESCRIPTION}")
set(CPACK_DEBIAN_PACKAGE_SECTION mail)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://${QUILLET_PRODUCT_HOST}/")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/package)
include(CPack)
