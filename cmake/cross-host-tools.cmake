# SPDX-License-Identifier: MIT
# Host programs the armel build needs for its test run.
#
# A board session of the armel build also serves the host programs its clients start (a shell
# between the test and the tools). The host's preload sits beside the armel one, each in the
# folder the dynamic loader names $LIB, so that one LD_PRELOAD
# ('<lib>/preload/$LIB/libboardsim_preload.so', given to boardsim as BOARDSIM_PRELOAD by
# scripts/armel-ctest) loads the right one into programs of either architecture.
find_program(HOST_CC NAMES cc gcc REQUIRED NO_CMAKE_FIND_ROOT_PATH)
execute_process(COMMAND ${HOST_CC} -print-multiarch OUTPUT_VARIABLE _host_multiarch
                OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
set(_preload_dir ${CMAKE_LIBRARY_OUTPUT_DIRECTORY}/preload/lib)
set(_host_preload ${_preload_dir}/${_host_multiarch}/libboardsim_preload.so)
set(_sources ${PROJECT_SOURCE_DIR}/sim/boardsim/preload_fd_table.c ${PROJECT_SOURCE_DIR}/sim/boardsim/preload_daemon_client.c
             ${PROJECT_SOURCE_DIR}/sim/boardsim/preload_entry_points.c ${PROJECT_SOURCE_DIR}/sim/boardsim/protocol.c
             ${PROJECT_SOURCE_DIR}/sim/boardsim/trust.c
             ${PROJECT_SOURCE_DIR}/sim/ownmem/own_memory.c)
add_custom_command(OUTPUT ${_host_preload}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${_preload_dir}/${_host_multiarch}
  COMMAND ${HOST_CC} -std=gnu11 -O2 -Wall -Wextra -shared -fPIC -fvisibility=hidden
          -I${PROJECT_SOURCE_DIR}/sim/ownmem -I${PROJECT_SOURCE_DIR}/sim/boardsim ${_sources} -o ${_host_preload} -ldl -Wl,-z,defs
  DEPENDS ${_sources} ${PROJECT_SOURCE_DIR}/sim/boardsim/preload_internal.h ${PROJECT_SOURCE_DIR}/sim/boardsim/trust.h ${PROJECT_SOURCE_DIR}/sim/boardsim/protocol.h ${PROJECT_SOURCE_DIR}/sim/ownmem/own_memory.h
  COMMENT "Building the host's boardsim preload")
add_custom_target(boardsim_host_preload ALL
  DEPENDS ${_host_preload}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${_preload_dir}/${CMAKE_LIBRARY_ARCHITECTURE}
  COMMAND ${CMAKE_COMMAND} -E create_symlink $<TARGET_FILE:boardsim_preload>
          ${_preload_dir}/${CMAKE_LIBRARY_ARCHITECTURE}/libboardsim_preload.so)
add_dependencies(boardsim_host_preload boardsim_preload)

# The launcher of armel programs in the test run (scripts/armel-ctest): a static host program
# with the emulator and the library root built in, so it also works for a program started with
# a cleaned environment (the web server's FastCGI children).
set(_armel_exec ${CMAKE_BINARY_DIR}/armel-exec)
add_custom_command(OUTPUT ${_armel_exec}
  COMMAND ${HOST_CC} -std=gnu11 -O2 -Wall -Wextra -static "-DQEMU_ARM=\"${QEMU_ARM_STATIC}\""
          "-DARMEL_SYSROOT=\"${ARMEL_SYSROOT}\"" ${PROJECT_SOURCE_DIR}/sim/qemu/armel_exec.c -o ${_armel_exec}
  DEPENDS ${PROJECT_SOURCE_DIR}/sim/qemu/armel_exec.c
  VERBATIM
  COMMENT "Building the armel program launcher")
add_custom_target(armel_exec ALL DEPENDS ${_armel_exec})
