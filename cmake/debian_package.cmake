# The Debian package: `cmake --build <build> --target package` makes
# ventrix-bridge_<version>_<arch>.deb (ventrix-bridge_<version>-<revision>_<arch>.deb
# when the package description carries build metadata) from the install rules of
# src/CMakeLists.txt plus the documents below. Users get it from a Release build; a
# package of a sanitizer or Debug build is for checking the layout only.

set(VENTRIX_PACKAGE_MAINTAINER "Ventrix Bridge maintainers <bridge@ventrix.example>" CACHE STRING
    "Maintainer field of the Debian package (name <e-mail>)")

include(GNUInstallDirs)

# --- Documents Debian asks of every package ----------------------------------------------
set(VENTRIX_DOC_DIR ${CMAKE_INSTALL_DATADIR}/doc/ventrix-bridge)
set(VENTRIX_PACKAGE_FULL_VERSION ${VENTRIX_DEBIAN_VERSION})
set(VENTRIX_CHANGELOG_NAME changelog.gz)
if(VENTRIX_DEBIAN_REVISION)
  string(APPEND VENTRIX_PACKAGE_FULL_VERSION "-${VENTRIX_DEBIAN_REVISION}")
  set(VENTRIX_CHANGELOG_NAME changelog.Debian.gz)
endif()
# The date honours SOURCE_DATE_EPOCH, so reproducible builds give the same file.
string(TIMESTAMP VENTRIX_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
set(VENTRIX_DOC_STAGE ${CMAKE_BINARY_DIR}/package_docs)
file(WRITE ${VENTRIX_DOC_STAGE}/changelog.in
"ventrix-bridge (${VENTRIX_PACKAGE_FULL_VERSION}) unstable; urgency=medium

  * Ventrix Bridge ${VENTRIX_VERSION}.

 -- ${VENTRIX_PACKAGE_MAINTAINER}  ${VENTRIX_CHANGELOG_DATE}
")
configure_file(${VENTRIX_DOC_STAGE}/changelog.in ${VENTRIX_DOC_STAGE}/changelog COPYONLY)
configure_file(${CMAKE_SOURCE_DIR}/assets/linux/ventrix_bridge.1.in ${VENTRIX_DOC_STAGE}/ventrix_bridge.1 @ONLY)
# gzip -9n: the best compression and no name or time stamp inside, as Debian wants.
find_program(VENTRIX_GZIP gzip REQUIRED)
add_custom_command(
  OUTPUT ${VENTRIX_DOC_STAGE}/${VENTRIX_CHANGELOG_NAME} ${VENTRIX_DOC_STAGE}/ventrix_bridge.1.gz
  COMMAND ${VENTRIX_GZIP} -9nc ${VENTRIX_DOC_STAGE}/changelog > ${VENTRIX_DOC_STAGE}/${VENTRIX_CHANGELOG_NAME}
  COMMAND ${VENTRIX_GZIP} -9nc ${VENTRIX_DOC_STAGE}/ventrix_bridge.1 > ${VENTRIX_DOC_STAGE}/ventrix_bridge.1.gz
  DEPENDS ${VENTRIX_DOC_STAGE}/changelog ${VENTRIX_DOC_STAGE}/ventrix_bridge.1
  VERBATIM)
add_custom_target(package_docs ALL
  DEPENDS ${VENTRIX_DOC_STAGE}/${VENTRIX_CHANGELOG_NAME} ${VENTRIX_DOC_STAGE}/ventrix_bridge.1.gz)
install(FILES ${CMAKE_SOURCE_DIR}/assets/linux/copyright ${VENTRIX_DOC_STAGE}/${VENTRIX_CHANGELOG_NAME}
        DESTINATION ${VENTRIX_DOC_DIR})
install(FILES ${VENTRIX_DOC_STAGE}/ventrix_bridge.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# --- CPack --------------------------------------------------------------------------------
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ventrix-bridge)
set(CPACK_PACKAGE_VENDOR "Ventrix Bridge")
set(CPACK_PACKAGE_VERSION ${VENTRIX_DEBIAN_VERSION})
set(CPACK_DEBIAN_PACKAGE_RELEASE ${VENTRIX_DEBIAN_REVISION})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# The synopsis is a phrase (no closing full stop); CPack puts it before the details.
string(REGEX REPLACE "\\.$" "" CPACK_PACKAGE_DESCRIPTION_SUMMARY "${VENTRIX_PACKAGE_SUMMARY}")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "${VENTRIX_PACKAGE_DETAILS}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${VENTRIX_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Installed under /usr; the install scripts see /usr as their prefix (the desktop
# entry names /usr/bin/ventrix_bridge) while the files go to the staging folder.
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_SET_DESTDIR ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
# The libraries the binaries link come from dpkg-shlibdeps; it finds our own through
# their run path ($ORIGIN) in the staged tree.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# What the bridge loads or starts at run time beyond what it links:
# - qtkeychain loads libsecret to reach the Secret Service, which a keyring daemon
#   provides (KDE's wallet is reached directly); without one no secret can be saved;
# - xdg-open opens web links; ffmpeg reads RTSP cameras; python3 runs the FTPS upload
#   script and curl is the fallback for uploads and timelapse downloads (Bambu Lab);
# - lsof names open files in diagnostics, which /proc does as well.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libsecret-1-0, gnome-keyring | libkf5wallet-bin, xdg-utils, ffmpeg")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "python3, curl")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "lsof")
# No maintainer scripts: installing and removing touch nothing of the user's (the data
# folder under ~/.local/share and the secrets in the keyring stay).

set(VENTRIX_PACKAGE_BUILD_TYPE "${CMAKE_BUILD_TYPE}")
if(VENTRIX_SANITIZE OR VENTRIX_FUZZ)
  string(APPEND VENTRIX_PACKAGE_BUILD_TYPE " with sanitizers")
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/debian_package_check.cmake.in
               ${CMAKE_BINARY_DIR}/debian_package_check.cmake @ONLY)
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_BINARY_DIR}/debian_package_check.cmake)

include(CPack)
