# cpack -G DEB (tools/build.sh package): a Debian package, for /usr, of
# whatever the install rules put in place.
set(TELVO_PACKAGE_MAINTAINER "The Telvo developers <developers@telvo.invalid>"
  CACHE STRING "Maintainer field of the Debian package: a name and an address")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME telvo)
set(CPACK_PACKAGE_VERSION ${TELVO_VERSION})
set(CPACK_PACKAGE_VENDOR "The Telvo developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "send Rcon commands to a QuakeWorld server")
set(CPACK_PACKAGE_DESCRIPTION
  "Telvo is a small desktop console for administrators of QuakeWorld game
servers. It sends remote-console (rcon) commands to a server over UDP, one at
a time or line by line from a file, and shows what the server prints back.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${TELVO_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The libraries the binaries link come from dpkg-shlibdeps; these are loaded
# at run time: the SVG icon plug-in and the fonts the layout was drawn with.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libqt6svg6, fonts-dejavu-core")
# libsecret (from dpkg-shlibdeps) talks to whichever Secret Service the desktop runs;
# secret-tool stores a password from a shell.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "gnome-keyring | keepassxc")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "qt6-wayland, libsecret-tools")

# Debian's own files, made in the staging folder so that a plain
# `cmake --install` stays free of them.
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/debian_files.cmake)
set(CPACK_TELVO_LICENSE_FILE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_TELVO_RELEASE_DATE ${TELVO_RELEASE_DATE})

include(CPack)
