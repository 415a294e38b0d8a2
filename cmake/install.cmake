# SPDX-License-Identifier: MIT
# What goes onto the board: the install layout and the Debian packages (CPack).
# The virtual board, the stand-ins, the tests and the benchmarks are not installed.
# Libraries under lib/<triplet>, as Debian's own packages have them, whatever the prefix.
if(CMAKE_LIBRARY_ARCHITECTURE)
  set(CMAKE_INSTALL_LIBDIR lib/${CMAKE_LIBRARY_ARCHITECTURE} CACHE PATH "Object code libraries (lib/<triplet>)")
endif()
include(GNUInstallDirs)

set(DAQ_LIBRARIES bitkit membridge_lib cfgload)
set(DAQ_PROGRAMS regpoke crateswitch bitload feedpub feedsink regwatch)
foreach(_library ${DAQ_LIBRARIES})
  set_target_properties(${_library} PROPERTIES VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR})
endforeach()
# Programs find the libraries beside them under any prefix; under /usr the loader's own
# search finds them as well.
set_target_properties(${DAQ_PROGRAMS} PROPERTIES
  INSTALL_RPATH "$ORIGIN/../${CMAKE_INSTALL_LIBDIR}")

install(TARGETS ${DAQ_LIBRARIES}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT dev)
install(TARGETS ${DAQ_PROGRAMS} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)
install(FILES
  ${PROJECT_SOURCE_DIR}/driver/libmembridge/hal/smc.h
  ${PROJECT_SOURCE_DIR}/driver/membridge/smc_ioctl_defines.h
  ${PROJECT_SOURCE_DIR}/driver/libcfgload/hal/fpga.h
  ${PROJECT_SOURCE_DIR}/libbitkit/hal/bits.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT dev)
# The pkg-config files name the prefix relative to themselves: right under any prefix.
file(RELATIVE_PATH PC_PREFIX /${CMAKE_INSTALL_LIBDIR}/pkgconfig /)
foreach(_pc libmembridge libcfgload)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/pkgconfig/${_pc}.pc.in ${CMAKE_BINARY_DIR}/pkgconfig/${_pc}.pc @ONLY)
  install(FILES ${CMAKE_BINARY_DIR}/pkgconfig/${_pc}.pc
    DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT dev)
endforeach()

# The web server's snippet (a board enables it from /etc/lighttpd/conf-available) and the
# dashboard. web/web-stack.conf is the test stack's own and stays behind.
install(FILES ${PROJECT_SOURCE_DIR}/web/50-daqboard.conf
  DESTINATION ${CMAKE_INSTALL_DATADIR}/${PROJECT_NAME} COMPONENT runtime)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/web/www
  DESTINATION ${CMAKE_INSTALL_DATADIR}/${PROJECT_NAME} COMPONENT runtime)

# Kernel module sources with their Kbuild, where DKMS and hand builds look for them.
set(DAQ_MODULE_VERSION 0.1)
install(FILES
  ${PROJECT_SOURCE_DIR}/driver/membridge/Kbuild ${PROJECT_SOURCE_DIR}/driver/membridge/Makefile
  ${PROJECT_SOURCE_DIR}/driver/membridge/membridge.c ${PROJECT_SOURCE_DIR}/driver/membridge/smcif.h
  ${PROJECT_SOURCE_DIR}/driver/membridge/smc_chardev.h ${PROJECT_SOURCE_DIR}/driver/membridge/smc_ioctl_defines.h
  DESTINATION src/membridge-${DAQ_MODULE_VERSION} COMPONENT dev)
install(FILES
  ${PROJECT_SOURCE_DIR}/driver/cfgbang/Kbuild ${PROJECT_SOURCE_DIR}/driver/cfgbang/Makefile
  ${PROJECT_SOURCE_DIR}/driver/cfgbang/cfgbang.c ${PROJECT_SOURCE_DIR}/driver/cfgbang/fpga_char_bus.h
  DESTINATION src/cfgbang-${DAQ_MODULE_VERSION} COMPONENT dev)

# The pages built by docs/man: the programs' and the devices' with the programs, the
# libraries' with the headers.
install(FILES ${DAQ_MAN_PAGES_1} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT runtime)
install(FILES ${DAQ_MAN_PAGES_4} DESTINATION ${CMAKE_INSTALL_MANDIR}/man4 COMPONENT runtime)
install(FILES ${DAQ_MAN_PAGES_3} DESTINATION ${CMAKE_INSTALL_MANDIR}/man3 COMPONENT dev)

# Debian packages: daqboard (programs, libraries, web files) and daqboard-dev (headers,
# pkg-config files, module sources), for the architecture of the build.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${PROJECT_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "DAQ board team <daqboard@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "control and data-acquisition tools of the DAQ board")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime dev)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME ${PROJECT_NAME})
set(CPACK_DEBIAN_DEV_PACKAGE_NAME ${PROJECT_NAME}-dev)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "${PROJECT_NAME} (= ${PROJECT_VERSION})")
set(CPACK_STRIP_FILES ON)
if(CMAKE_CROSSCOMPILING)
  # dpkg-shlibdeps knows only the host's packages: the armel dependencies come from the
  # shlibs files of the library root (scripts/deb-depends, run by CPack). librdout is the
  # acquisition driver's, installed on the board by its vendor.
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE armel)
  set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_BINARY_DIR}/cpack-armel.cmake)
  set(_shipped)
  foreach(_target ${DAQ_LIBRARIES} ${DAQ_PROGRAMS})
    list(APPEND _shipped "$<TARGET_FILE:${_target}>")
  endforeach()
  string(JOIN " " _shipped ${_shipped})
  file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/cpack-armel.cmake CONTENT
    "execute_process(COMMAND ${PROJECT_SOURCE_DIR}/scripts/deb-depends --external librdout.so* ${ARMEL_SYSROOT} ${_shipped}
       OUTPUT_VARIABLE CPACK_DEBIAN_RUNTIME_PACKAGE_DEPENDS OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)\n")
else()
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_SHLIBDEPS ON)
endif()
include(CPack)
