# SPDX-License-Identifier: MIT
# The kernel modules' sources as DKMS and hand builds take them, install component "dkms":
#   <prefix>/src/daqboard-<version>/   dkms.conf, Kbuild, Makefile, membridge/, cfgbang/,
#                                      at91compat/ (the platform for non-AT91 kernels), LICENSES/
#   <prefix>/lib/modules-load.d/daqboard.conf   the modules to load at boot
# The version is dkms.conf's, the one DKMS registers the tree under. Paths start from this
# file's folder, so that a project of nothing but these rules installs the same file set
# (scripts/kernel-test does, without the programs' libraries at hand).
set(_dkms_dir ${CMAKE_CURRENT_LIST_DIR})
file(STRINGS ${_dkms_dir}/dkms.conf _dkms_version REGEX "^PACKAGE_VERSION=")
string(REGEX REPLACE "^PACKAGE_VERSION=\"?([^\"]*)\"?$" "\\1" DAQ_MODULE_VERSION "${_dkms_version}")
if(NOT DAQ_MODULE_VERSION)
  message(FATAL_ERROR "${_dkms_dir}/dkms.conf has no PACKAGE_VERSION")
endif()
set(DAQ_MODULE_TREE src/daqboard-${DAQ_MODULE_VERSION})

install(FILES ${_dkms_dir}/dkms.conf ${_dkms_dir}/Kbuild ${_dkms_dir}/Makefile
  DESTINATION ${DAQ_MODULE_TREE} COMPONENT dkms)
# Sources only: a developer's kbuild run in the work tree leaves its objects beside them.
install(DIRECTORY ${_dkms_dir}/membridge ${_dkms_dir}/cfgbang ${_dkms_dir}/at91compat
  DESTINATION ${DAQ_MODULE_TREE} COMPONENT dkms
  FILES_MATCHING PATTERN "*.c" PATTERN "*.h" PATTERN "Kbuild" PATTERN "COPYING")
# membridge/COPYING refers to the syscall note at the top of the tree.
install(FILES ${_dkms_dir}/../LICENSES/GPL-2.0 ${_dkms_dir}/../LICENSES/Linux-syscall-note
  DESTINATION ${DAQ_MODULE_TREE}/LICENSES COMPONENT dkms)
install(FILES ${_dkms_dir}/daqboard-modules.conf
  DESTINATION lib/modules-load.d RENAME daqboard.conf COMPONENT dkms)
