# Installing on Linux where a Debian system expects things, and the .deb that CPack makes of
# it (tools/dev.sh deb). Two packages: "quillon", the program (which runs headless anywhere),
# and "quillon-window", its GTK window module, which brings WebKitGTK; the first recommends
# the second. Each package's dependencies come from the libraries its files actually link
# (dpkg-shlibdeps), so the window's WebKitGTK never becomes a dependency of the program.
include(GNUInstallDirs)

# Where the program looks for its window module, relative to its own folder.
set(QUILLON_MODULE_DIR "${CMAKE_INSTALL_LIBDIR}/quillon")
file(RELATIVE_PATH QUILLON_MODULE_DIR_FROM_BINDIR "${CMAKE_INSTALL_FULL_BINDIR}"
     "${CMAKE_INSTALL_PREFIX}/${QUILLON_MODULE_DIR}")

set(QUILLON_PACKAGE_MAINTAINER "Quillon developers <quillon@example.org>" CACHE STRING
    "Maintainer field of the .deb packages")

function(quillon_install_rules)
  set(packaging "${PROJECT_SOURCE_DIR}/packaging/linux")
  set(out "${PROJECT_BINARY_DIR}/packaging")
  install(TARGETS quillon RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}" COMPONENT program)
  if(TARGET quillon_gtk)
    install(TARGETS quillon_gtk LIBRARY DESTINATION "${QUILLON_MODULE_DIR}" COMPONENT window)
  endif()
  install(FILES "${packaging}/quillon.desktop" DESTINATION "${CMAKE_INSTALL_DATADIR}/applications"
          COMPONENT program)

  # The icon theme's sizes, each drawn from the icon's source (tools/gen_icon.py); 512 is
  # the committed icon itself.
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  set(icons)
  foreach(size 16 22 24 32 48 64 128 256)
    set(png "${out}/icons/${size}/quillon.png")
    add_custom_command(OUTPUT "${png}"
      COMMAND "${CMAKE_COMMAND}" -E make_directory "${out}/icons/${size}"
      COMMAND "${Python3_EXECUTABLE}" "${PROJECT_SOURCE_DIR}/tools/gen_icon.py" --size ${size} "${png}"
      DEPENDS "${PROJECT_SOURCE_DIR}/tools/gen_icon.py" VERBATIM)
    list(APPEND icons "${png}")
    install(FILES "${png}" DESTINATION "${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps"
            COMPONENT program)
  endforeach()
  install(FILES "${PROJECT_SOURCE_DIR}/assets/icon.png" RENAME quillon.png
          DESTINATION "${CMAKE_INSTALL_DATADIR}/icons/hicolor/512x512/apps" COMPONENT program)

  # The manual page and each package's changelog, compressed as Debian keeps them (-n: no
  # time stamp, so the same sources give the same bytes).
  configure_file("${packaging}/quillon.1.in" "${out}/quillon.1" @ONLY)
  set(MAINTAINER "${QUILLON_PACKAGE_MAINTAINER}")
  set(compressed "${out}/quillon.1.gz")
  add_custom_command(OUTPUT "${out}/quillon.1.gz"
    COMMAND sh -c "gzip -9n -c quillon.1 > quillon.1.gz"
    WORKING_DIRECTORY "${out}" DEPENDS "${out}/quillon.1" VERBATIM)
  install(FILES "${out}/quillon.1.gz" DESTINATION "${CMAKE_INSTALL_MANDIR}/man1" COMPONENT program)
  foreach(package_and_component "quillon;program" "quillon-window;window")
    list(GET package_and_component 0 PACKAGE)
    list(GET package_and_component 1 component)
    configure_file("${packaging}/changelog.in" "${out}/${PACKAGE}/changelog" @ONLY)
    add_custom_command(OUTPUT "${out}/${PACKAGE}/changelog.gz"
      COMMAND sh -c "gzip -9n -c changelog > changelog.gz"
      WORKING_DIRECTORY "${out}/${PACKAGE}" DEPENDS "${out}/${PACKAGE}/changelog" VERBATIM)
    list(APPEND compressed "${out}/${PACKAGE}/changelog.gz")
    install(FILES "${out}/${PACKAGE}/changelog.gz" "${packaging}/copyright"
            DESTINATION "${CMAKE_INSTALL_DATADIR}/doc/${PACKAGE}" COMPONENT ${component})
  endforeach()
  add_custom_target(quillon_install_files ALL DEPENDS ${icons} ${compressed})

  set(CPACK_GENERATOR DEB)
  set(CPACK_PACKAGE_NAME quillon)
  set(CPACK_PACKAGE_VENDOR "Quillon developers")
  set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
  set(CPACK_PACKAGE_CONTACT "${QUILLON_PACKAGE_MAINTAINER}")
  set(CPACK_PACKAGING_INSTALL_PREFIX "${CMAKE_INSTALL_PREFIX}")
  set(CPACK_STRIP_FILES ON)
  set(CPACK_DEB_COMPONENT_INSTALL ON)
  set(CPACK_COMPONENTS_ALL program)
  if(TARGET quillon_gtk)
    list(APPEND CPACK_COMPONENTS_ALL window)
  endif()
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${QUILLON_PACKAGE_MAINTAINER}")
  set(CPACK_DEBIAN_PACKAGE_SECTION net)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PROGRAM_PACKAGE_NAME quillon)
  set(CPACK_DEBIAN_PROGRAM_DESCRIPTION
      "desktop proxy client (VLESS, Trojan, Shadowsocks)
Quillon keeps a list of remote proxy servers, measures how quickly each
answers and opens a tunnel through one of them on request. Programs reach
the tunnel through a local SOCKS5 and HTTP CONNECT proxy; while it is up,
the desktop's proxy settings (GNOME's or KDE Plasma's) point at it.
.
Without a display the program runs headless and its page opens in a
browser; the window comes with the quillon-window package.")
  set(CPACK_DEBIAN_PROGRAM_PACKAGE_RECOMMENDS "quillon-window (= ${PROJECT_VERSION})")
  # What the program reaches at run time without linking it: GIO, for the desktop's proxy
  # settings (loaded when first needed).
  set(CPACK_DEBIAN_PROGRAM_PACKAGE_SUGGESTS "libglib2.0-0, gsettings-desktop-schemas")
  set(CPACK_DEBIAN_WINDOW_PACKAGE_NAME quillon-window)
  set(CPACK_DEBIAN_WINDOW_DESCRIPTION
      "window for the Quillon proxy client (GTK, WebKitGTK)
The window module of Quillon: with it the program opens its own window,
with its page in a WebKitGTK view, wherever a display is.")
  set(CPACK_DEBIAN_WINDOW_PACKAGE_DEPENDS "quillon (= ${PROJECT_VERSION})")
  set(CPACK_DEBIAN_WINDOW_PACKAGE_ENHANCES "quillon")
  include(CPack)
endfunction()
