# The Debian package of the application (`cpack -G DEB` in a build folder): what
# `cmake --install` installs, under /usr. Its dependencies are those of the libraries the
# program links, found by dpkg-shlibdeps, and what it loads at run time without linking it:
# the Secret Service library that QtKeychain opens, and the QML modules its windows import
# (QtQuick needs QtQml, its models and its worker script as well).
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME pelmora)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Remote desktops of the computers of an account")
set(CPACK_PACKAGE_DESCRIPTION
  "Pelmora signs in to an account service, shows the account's computers with their presence \
and opens the remote desktop of one in a window of its own, over a direct peer-to-peer path \
or the service's relay.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(PELMORA_PACKAGE_MAINTAINER "Pelmora developers <pelmora@localhost>" CACHE STRING
  "The Maintainer field of the Debian package")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${PELMORA_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The core's library is the package's own; dpkg-shlibdeps finds it in the build folder.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR}/core)
set(PELMORA_RUNTIME_PACKAGES
  libsecret-1-0
  qml6-module-qtqml qml6-module-qtqml-models qml6-module-qtqml-workerscript
  qml6-module-qtquick qml6-module-qtquick-controls qml6-module-qtquick-layouts
  qml6-module-qtquick-templates qml6-module-qtquick-window)
list(JOIN PELMORA_RUNTIME_PACKAGES ", " CPACK_DEBIAN_PACKAGE_DEPENDS)
include(CPack)
