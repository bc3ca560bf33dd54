# Install rules and the Debian package.
#
#   cmake --install build --prefix /usr      the files, into a system
#   cmake --build build --target package     build/tabwell_<version>_<arch>.deb
#   (cd build && cpack -G DEB)               the same
#
# The drivers file goes to /etc/tabwell (TABWELL_SYSTEM_CONFIG_DIR), where the
# program looks for the settings every user shares (SettingsFiles.h), whatever
# the installation prefix; the package marks it as a configuration file, so
# an administrator's edits survive an upgrade.

include(GNUInstallDirs)

set(TABWELL_PACKAGE_MAINTAINER "Tabwell maintainers <maintainers@tabwell.invalid>"
    CACHE STRING "The Maintainer line of the Debian package")

set(_pkg ${CMAKE_SOURCE_DIR}/packaging)
set(_out ${CMAKE_BINARY_DIR}/packaging)
file(MAKE_DIRECTORY ${_out})

# The changelog names the version being packaged; a version bump in
# project() without an entry there would ship a changelog that lies.
file(STRINGS ${_pkg}/changelog _first LIMIT_COUNT 1)
if(NOT _first MATCHES "^tabwell \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "packaging/changelog starts with '${_first}': add an entry for ${PROJECT_VERSION}")
endif()

# Debian wants manual pages and changelogs compressed, without a time stamp
# in the gzip header so that the package builds the same twice (gzip -n).
find_program(GZIP_PROGRAM gzip REQUIRED)
find_program(RSVG_CONVERT rsvg-convert)
if(NOT RSVG_CONVERT)
  message(FATAL_ERROR "rsvg-convert not found (Debian package librsvg2-bin; scripts/install-deps.sh installs it)")
endif()

configure_file(${_pkg}/tabwell.1.in ${_out}/tabwell.1 @ONLY)
add_custom_command(
  OUTPUT ${_out}/tabwell.1.gz
  COMMAND ${GZIP_PROGRAM} -9 -n -c ${_out}/tabwell.1 > ${_out}/tabwell.1.gz
  DEPENDS ${_out}/tabwell.1
  VERBATIM)
add_custom_command(
  OUTPUT ${_out}/changelog.gz
  COMMAND ${GZIP_PROGRAM} -9 -n -c ${_pkg}/changelog > ${_out}/changelog.gz
  DEPENDS ${_pkg}/changelog
  VERBATIM)
# The PNG is drawn from the SVG, so the two never differ.
add_custom_command(
  OUTPUT ${_out}/tabwell.png
  COMMAND ${RSVG_CONVERT} -w 128 -h 128 -o ${_out}/tabwell.png ${_pkg}/tabwell.svg
  DEPENDS ${_pkg}/tabwell.svg
  VERBATIM)
add_custom_target(tabwell_package_files ALL
  DEPENDS ${_out}/tabwell.1.gz ${_out}/changelog.gz ${_out}/tabwell.png)

install(TARGETS tabwell RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES scripts/dbxdrivers.ini DESTINATION ${TABWELL_SYSTEM_CONFIG_DIR})
install(FILES ${_pkg}/tabwell.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${_pkg}/tabwell.svg DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
install(FILES ${_out}/tabwell.png DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/128x128/apps)
install(FILES ${_out}/tabwell.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES README.md ${_pkg}/copyright ${_out}/changelog.gz DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/tabwell)
# The README links to the documents by reader in docs/, kept beside it.
install(FILES docs/operating.md docs/administering.md docs/developing.md
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/tabwell/docs)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tabwell)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Tabwell")
set(CPACK_PACKAGE_CONTACT "${TABWELL_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "move table data between Firebird, snapshot files and spreadsheets")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# Installed programs carry no debugging information (Debian policy 10.1).
set(CPACK_STRIP_FILES TRUE)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${TABWELL_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION database)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The package's Description is the summary, then this text.
set(CPACK_PACKAGE_DESCRIPTION
    "Tabwell runs a SQL statement against a Firebird database and shows its rows
in a grid, where they can be edited; saves them to snapshot files and loads
snapshots written elsewhere; writes a snapshot into a table, inserting rows
or updating the rows matched by key fields; and exports rows to XLS and XLSX
spreadsheets. Every action of its window is also a command of its command
line.")
# The libraries the program links, found by dpkg-shlibdeps (Qt 6,
# libxlsxwriter, libxml2, xxHash, the C and C++ libraries, iconv among
# them); the Firebird client is loaded at run time from the name in the
# drivers file, so it and the embedded engine that opens local database
# files are named here, and Qt's own translations (its file dialogs and
# buttons in the operator's language).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libfbclient2, firebird3.0-server-core, qt6-translations-l10n")
# The window's Chinese captions.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "fonts-wqy-microhei")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "firebird3.0-utils")
file(WRITE ${_out}/conffiles "${TABWELL_SYSTEM_CONFIG_DIR}/dbxdrivers.ini\n")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${_out}/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
include(CPack)
