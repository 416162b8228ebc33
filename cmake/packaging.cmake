# Installing and packaging: the program with its desktop entry and icons on
# Linux (cmake --install, cpack -G DEB), an application bundle on macOS.
# Included by CMakeLists.txt after the velmora target. The icons are made from
# the logo by scripts/make-icons.py and committed, so no image tool is needed.

# The version is written once, in src/base/version.cpp.
set(VELMORA_VERSION_SOURCE ${PROJECT_SOURCE_DIR}/src/base/version.cpp)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${VELMORA_VERSION_SOURCE})
file(STRINGS ${VELMORA_VERSION_SOURCE} version_line REGEX "appVersion = \"")
if(NOT version_line MATCHES "appVersion = \"([0-9]+\\.[0-9]+\\.[0-9]+)\"")
  message(FATAL_ERROR "no appVersion = \"x.y.z\" in ${VELMORA_VERSION_SOURCE}")
endif()
set(VELMORA_VERSION ${CMAKE_MATCH_1})

set(VELMORA_MAINTAINER "Velmora developers <packages@velmora.invalid>" CACHE STRING
  "maintainer named in the packages")
set(VELMORA_HOMEPAGE "" CACHE STRING "the product's website, named in the packages when set")
set(VELMORA_BUNDLE_ID "app.velmora.Velmora" CACHE STRING "macOS bundle identifier")

set(PKG ${PROJECT_SOURCE_DIR}/packaging)

if(APPLE)
  # Velmora.app/Contents/MacOS/Velmora; the window looks for the icon at
  # ../Resources/Velmora.icns beside the executable.
  target_sources(velmora PRIVATE ${PKG}/macos/Velmora.icns)
  set_source_files_properties(${PKG}/macos/Velmora.icns PROPERTIES MACOSX_PACKAGE_LOCATION Resources)
  set_target_properties(velmora PROPERTIES
    MACOSX_BUNDLE ON
    OUTPUT_NAME Velmora
    MACOSX_BUNDLE_INFO_PLIST ${PKG}/macos/Info.plist.in
    MACOSX_BUNDLE_BUNDLE_NAME Velmora
    MACOSX_BUNDLE_GUI_IDENTIFIER ${VELMORA_BUNDLE_ID}
    MACOSX_BUNDLE_ICON_FILE Velmora.icns
    MACOSX_BUNDLE_SHORT_VERSION_STRING ${VELMORA_VERSION}
    MACOSX_BUNDLE_BUNDLE_VERSION ${VELMORA_VERSION})
  install(TARGETS velmora BUNDLE DESTINATION .)
  set(CPACK_GENERATOR DragNDrop)
else()
  include(GNUInstallDirs)
  install(TARGETS velmora RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES ${PKG}/linux/velmora.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
  install(DIRECTORY ${PKG}/linux/icons/ DESTINATION ${CMAKE_INSTALL_DATADIR}/icons)
  install(FILES ${PROJECT_SOURCE_DIR}/src/web/logos/src/logo-light.svg
    DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps RENAME velmora.svg)
  set(CPACK_GENERATOR DEB)
endif()

set(CPACK_PACKAGE_NAME velmora)
set(CPACK_PACKAGE_VENDOR Velmora)
set(CPACK_PACKAGE_VERSION ${VELMORA_VERSION})
set(CPACK_PACKAGE_CONTACT ${VELMORA_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "puts the iOS apps an Apple ID owns back onto an iPhone")
# Lines under 80 characters: the .deb keeps them as they are.
string(JOIN "\n" CPACK_PACKAGE_DESCRIPTION
  "Velmora signs in to Apple through ipatool, downloads the app packages (IPA"
  "files) an Apple ID owns into a local library and installs them on an iPhone"
  "attached by USB. Its interface is one page served on 127.0.0.1, shown in its"
  "own window or in the browser.")
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_INSTALL_DIRECTORY Velmora)
if(VELMORA_HOMEPAGE)
  set(CPACK_PACKAGE_HOMEPAGE_URL ${VELMORA_HOMEPAGE})
endif()

set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${VELMORA_MAINTAINER})
# The shared libraries come from dpkg-shlibdeps; xdg-open hands pages and
# folders to the desktop. The program starts without the rest: without the
# window's GTK and WebKit bindings the page opens in the browser, without
# secret-tool the key lies in a private file, and usbmuxd is only needed to
# reach a phone.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "xdg-utils")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS
  "usbmuxd, python3-gi, gir1.2-gtk-3.0, gir1.2-webkit2-4.1, libsecret-tools")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

include(CPack)
