# What `cmake --install` puts where: the three libraries and their headers, the programs,
# the CUPS backend, the man pages, a CMake package (find_package(tavmux CONFIG)) and a
# pkg-config file (tavmux.pc).
include(CMakePackageConfigHelpers)

set(TAVMUX_CUPS_BACKEND_DIR "lib/cups/backend" CACHE STRING
    "where the CUPS backend goes, relative to the install prefix (Debian's CUPS looks in /usr/lib/cups/backend)")
set(TAVMUX_CMAKE_DIR "${CMAKE_INSTALL_LIBDIR}/cmake/tavmux")

# Installed programs and libraries find the installed libraries beside them.
file(RELATIVE_PATH _tavmux_bin_to_lib "${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}"
     "${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}")
file(RELATIVE_PATH _tavmux_backend_to_lib "${CMAKE_INSTALL_PREFIX}/${TAVMUX_CUPS_BACKEND_DIR}"
     "${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}")
set_target_properties(tavmux morven kestra PROPERTIES INSTALL_RPATH "$ORIGIN")
set_target_properties(tavmux-sim PROPERTIES INSTALL_RPATH "$ORIGIN/${_tavmux_bin_to_lib}")

install(TARGETS tavmux morven kestra LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/tavmux DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(TARGETS tavmux-sim RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
if(TARGET tavmux-cli)
  set_target_properties(tavmux-cli PROPERTIES INSTALL_RPATH "$ORIGIN/${_tavmux_bin_to_lib}")
  set_target_properties(tavmux-cups-backend PROPERTIES INSTALL_RPATH "$ORIGIN/${_tavmux_backend_to_lib}")
  install(TARGETS tavmux-cli RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  # The scheduler runs a backend by its file name, which is the URI scheme.
  install(PROGRAMS $<TARGET_FILE:tavmux-cups-backend> DESTINATION ${TAVMUX_CUPS_BACKEND_DIR}
          RENAME tavmux)
endif()
install(FILES ${PROJECT_SOURCE_DIR}/man/tavmux.1 ${PROJECT_SOURCE_DIR}/man/tavmux-sim.1
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE ${PROJECT_SOURCE_DIR}/README.md
        DESTINATION ${CMAKE_INSTALL_DOCDIR})

configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/tavmuxConfig.cmake.in
                              ${PROJECT_BINARY_DIR}/tavmuxConfig.cmake
                              INSTALL_DESTINATION ${TAVMUX_CMAKE_DIR}
                              PATH_VARS CMAKE_INSTALL_INCLUDEDIR CMAKE_INSTALL_LIBDIR)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/tavmuxConfigVersion.cmake
                                 VERSION ${PROJECT_VERSION} COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/tavmuxConfig.cmake ${PROJECT_BINARY_DIR}/tavmuxConfigVersion.cmake
        DESTINATION ${TAVMUX_CMAKE_DIR})

# pkg-config paths are made at install time, so that `--prefix` is honoured.
set(prefix "@prefix@")  # kept for the second pass
configure_file(${CMAKE_CURRENT_LIST_DIR}/tavmux.pc.in ${PROJECT_BINARY_DIR}/tavmux.pc.in @ONLY)
install(CODE "
  set(prefix \"\${CMAKE_INSTALL_PREFIX}\")
  configure_file(\"${PROJECT_BINARY_DIR}/tavmux.pc.in\" \"${PROJECT_BINARY_DIR}/tavmux.pc\" @ONLY)
  file(INSTALL \"${PROJECT_BINARY_DIR}/tavmux.pc\" DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig\")
")
