# What `cmake --install` puts where: the three libraries (SONAME-versioned) and their headers,
# the programs, the CUPS backend where CUPS reads backends, the daemon's systemd user unit,
# the runtime directories of the users that run backends (tmpfiles.d), the default registry
# file, the man pages, a CMake package (find_package(tavmux CONFIG)) and a pkg-config file
# (tavmux.pc).
#
# Every installed program and library finds the installed libraries through a RUNPATH
# relative to its own place ($ORIGIN), so an install works with the build tree gone and
# wherever the prefix is.
include(CMakePackageConfigHelpers)

# The scheduler runs backends from <ServerBin>/backend, a directory CUPS fixes whatever our
# prefix is: ask the installed CUPS, else take the place every Linux distribution uses.
get_property(_tavmux_help CACHE TAVMUX_CUPS_BACKEND_DIR PROPERTY HELPSTRING)
if(_tavmux_help MATCHES "^where the CUPS backend goes, relative to the install prefix")
  unset(TAVMUX_CUPS_BACKEND_DIR CACHE)  # the old default of build trees made before, not a choice
endif()
if(NOT DEFINED CACHE{TAVMUX_CUPS_BACKEND_DIR})
  set(_tavmux_serverbin "")
  set(_tavmux_serverbin_from "pkg-config cups")
  pkg_get_variable(_tavmux_serverbin cups cups_serverbin)
  if(NOT _tavmux_serverbin)
    set(_tavmux_serverbin_from "cups-config --serverbin")
    find_program(TAVMUX_CUPS_CONFIG cups-config)
    if(TAVMUX_CUPS_CONFIG)
      execute_process(COMMAND ${TAVMUX_CUPS_CONFIG} --serverbin OUTPUT_VARIABLE _tavmux_serverbin
                      OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    endif()
  endif()
  if(NOT _tavmux_serverbin)
    set(_tavmux_serverbin_from "neither pkg-config cups nor cups-config answered; the usual place")
    set(_tavmux_serverbin /usr/lib/cups)
  endif()
  message(STATUS "CUPS backend directory: ${_tavmux_serverbin}/backend (${_tavmux_serverbin_from})")
  set(TAVMUX_CUPS_BACKEND_DIR "${_tavmux_serverbin}/backend" CACHE PATH
      "where the CUPS backend goes: absolute, or relative to the install prefix")
endif()
if(IS_ABSOLUTE "${TAVMUX_CUPS_BACKEND_DIR}")
  set(_tavmux_backend_dir "${TAVMUX_CUPS_BACKEND_DIR}")
else()
  set(_tavmux_backend_dir "${CMAKE_INSTALL_PREFIX}/${TAVMUX_CUPS_BACKEND_DIR}")
endif()
set(TAVMUX_CMAKE_DIR "${CMAKE_INSTALL_LIBDIR}/cmake/tavmux")

# A backend directory outside the prefix is reached from the backend by a path fixed now, for
# this prefix: installing into another one would leave a backend that cannot load its
# libraries (and would write into the machine's CUPS). Stop before anything is copied.
install(CODE "
  if(NOT CMAKE_INSTALL_PREFIX STREQUAL \"${CMAKE_INSTALL_PREFIX}\" AND IS_ABSOLUTE \"${TAVMUX_CUPS_BACKEND_DIR}\")
    message(FATAL_ERROR \"this build installs its CUPS backend into ${TAVMUX_CUPS_BACKEND_DIR} for the prefix \"
      \"${CMAKE_INSTALL_PREFIX}, not \${CMAKE_INSTALL_PREFIX}: configure with -DCMAKE_INSTALL_PREFIX=\${CMAKE_INSTALL_PREFIX}, \"
      \"stage the install with DESTDIR=..., or keep the backend in the prefix with -DTAVMUX_CUPS_BACKEND_DIR=lib/cups/backend\")
  endif()
")

function(tavmux_runpath target directory)
  file(RELATIVE_PATH to_lib "${directory}" "${CMAKE_INSTALL_FULL_LIBDIR}")
  set_target_properties(${target} PROPERTIES INSTALL_RPATH "$ORIGIN/${to_lib}")
endfunction()

set_target_properties(tavmux morven kestra PROPERTIES VERSION ${PROJECT_VERSION} SOVERSION 1
                      INSTALL_RPATH "$ORIGIN")
install(TARGETS tavmux morven kestra LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/tavmux DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

set(_tavmux_programs tavmux-sim tavmux-portd)
if(TARGET tavmux-cli)
  list(APPEND _tavmux_programs tavmux-cli)
endif()
foreach(program ${_tavmux_programs})
  tavmux_runpath(${program} "${CMAKE_INSTALL_FULL_BINDIR}")
endforeach()
install(TARGETS ${_tavmux_programs} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

if(TARGET tavmux-cups-backend)
  # The scheduler runs a backend by its file name, which is the URI scheme.
  tavmux_runpath(tavmux-cups-backend "${_tavmux_backend_dir}")
  install(TARGETS tavmux-cups-backend RUNTIME DESTINATION "${_tavmux_backend_dir}")
endif()

# Files that name installed paths are made at install time from the prefix of the install,
# so that `cmake --install --prefix` is honoured.
function(tavmux_install_configured template destination)
  get_filename_component(name "${template}" NAME)
  install(CODE "
    set(CMAKE_INSTALL_BINDIR \"${CMAKE_INSTALL_BINDIR}\")
    set(CMAKE_INSTALL_LIBDIR \"${CMAKE_INSTALL_LIBDIR}\")
    set(CMAKE_INSTALL_INCLUDEDIR \"${CMAKE_INSTALL_INCLUDEDIR}\")
    set(PROJECT_VERSION \"${PROJECT_VERSION}\")
    configure_file(\"${template}\" \"${PROJECT_BINARY_DIR}/install/${name}\" @ONLY)
    file(INSTALL \"${PROJECT_BINARY_DIR}/install/${name}\" DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${destination}\")
  ")
endfunction()

# The daemon's user unit, and the per-user runtime directories for users without a session.
tavmux_install_configured(${PROJECT_SOURCE_DIR}/portd/tavmux-portd@.service lib/systemd/user)
install(FILES ${PROJECT_SOURCE_DIR}/etc/tmpfiles.conf DESTINATION lib/tmpfiles.d RENAME tavmux.conf)

# The default registry file: enumeration on, the ports as comments. An edited copy is kept.
install(CODE "
  set(_registry \"\$ENV{DESTDIR}${CMAKE_INSTALL_FULL_SYSCONFDIR}/tavmux/registry.reg\")
  if(EXISTS \"\${_registry}\")
    message(STATUS \"Kept: \${_registry}\")
  else()
    file(INSTALL \"${PROJECT_SOURCE_DIR}/etc/registry.reg\" DESTINATION \"${CMAKE_INSTALL_FULL_SYSCONFDIR}/tavmux\")
  endif()
")

install(FILES ${PROJECT_SOURCE_DIR}/man/tavmux.1 ${PROJECT_SOURCE_DIR}/man/tavmux-sim.1
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${PROJECT_SOURCE_DIR}/man/tavmux-portd.8 DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)
# The Wireshark dissector for the captures of `tavmux trace --pcapng`.
install(FILES ${PROJECT_SOURCE_DIR}/share/tavmux/mlc.lua DESTINATION ${CMAKE_INSTALL_DATADIR}/tavmux)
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
tavmux_install_configured(${CMAKE_CURRENT_LIST_DIR}/tavmux.pc ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
