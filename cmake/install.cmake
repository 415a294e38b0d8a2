# SPDX-License-Identifier: MIT
# The install layout, which the Debian packages (debian/) take apart:
#   runtime  the shared libraries, the programs, their pages and the dashboard
#   dev      headers under include/daqboard, the link-time .so names, pkg-config files, section 3
#   sim      the virtual board, its preload and feedpub-sim with the stand-in librdout
#   dkms     the kernel module sources (driver/)
# The tests and the benchmarks are not installed.
set(DAQ_LIBRARIES bitkit membridge_lib cfgload)
set(DAQ_PROGRAMS regpoke crateswitch bitload feedsink regwatch)
if(RDOUT_LIBRARY)
  list(APPEND DAQ_PROGRAMS feedpub)  # the board's: only with its vendor's librdout
endif()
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
# Under include/daqboard: the names are generic; the pkg-config files add the directory, so
# that #include "smc.h" works as in the tree.
set(DAQ_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR}/${PROJECT_NAME})
install(FILES
  ${PROJECT_SOURCE_DIR}/driver/libmembridge/hal/smc.h
  ${PROJECT_SOURCE_DIR}/driver/membridge/smc_ioctl_defines.h
  ${PROJECT_SOURCE_DIR}/driver/libcfgload/hal/fpga.h
  ${PROJECT_SOURCE_DIR}/libbitkit/hal/bits.h
  DESTINATION ${DAQ_INCLUDEDIR} COMPONENT dev)
# The pkg-config files name the prefix relative to themselves, right under any prefix, but
# the system's own as it is (a package's are read by other packages' builds).
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(PC_PREFIX /usr)
else()
  file(RELATIVE_PATH PC_PREFIX /${CMAKE_INSTALL_LIBDIR}/pkgconfig /)
  set(PC_PREFIX "\${pcfiledir}/${PC_PREFIX}")
endif()
foreach(_pc libmembridge libcfgload libbitkit)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/pkgconfig/${_pc}.pc.in ${CMAKE_BINARY_DIR}/pkgconfig/${_pc}.pc @ONLY)
  install(FILES ${CMAKE_BINARY_DIR}/pkgconfig/${_pc}.pc
    DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT dev)
endforeach()

# The dashboard; the web server's snippet is the packages' (debian/).
install(DIRECTORY ${PROJECT_SOURCE_DIR}/web/www
  DESTINATION ${CMAKE_INSTALL_DATADIR}/${PROJECT_NAME} COMPONENT runtime)

# The alert rules for Prometheus and an example of its configuration for a lab of boards.
install(FILES ${PROJECT_SOURCE_DIR}/prometheus/daqboard-rules.yml ${PROJECT_SOURCE_DIR}/prometheus/prometheus.yml.example
  DESTINATION ${CMAKE_INSTALL_DATADIR}/${PROJECT_NAME}/prometheus COMPONENT runtime)

# The pages built by docs/man: the programs' and the devices' with the programs, the
# libraries' with the headers, the virtual board's with it.
if(DAQ_BUILD_SIM)
  install(FILES ${DAQ_MAN_PAGES_TOOLS} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT runtime)
  if(RDOUT_LIBRARY)
    install(FILES ${DAQ_MAN_PAGES_FEEDPUB} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT runtime)
  endif()
  install(FILES ${DAQ_MAN_PAGES_4} DESTINATION ${CMAKE_INSTALL_MANDIR}/man4 COMPONENT runtime)
  install(FILES ${DAQ_MAN_PAGES_3} DESTINATION ${CMAKE_INSTALL_MANDIR}/man3 COMPONENT dev)
  install(FILES ${DAQ_MAN_PAGES_SIM} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT sim)

  # The virtual board, with its preload and the stand-in librdout in a private directory,
  # and feedpub-sim, which finds that librdout there.
  set_target_properties(feedpub_sim PROPERTIES INSTALL_RPATH "$ORIGIN/../${DAQ_SIM_LIBDIR}")
  install(TARGETS boardsim feedpub_sim RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT sim)
  install(TARGETS boardsim_preload rdout LIBRARY DESTINATION ${DAQ_SIM_LIBDIR} COMPONENT sim NAMELINK_SKIP)
endif()
