# SPDX-License-Identifier: MIT
# Programs of the data path benchmark (bench/datapath.sh).

add_executable(bench_zmqpair ${CMAKE_CURRENT_LIST_DIR}/datapath_zmqpair.cpp)
target_link_libraries(bench_zmqpair PRIVATE PkgConfig::LIBZMQ)

add_executable(bench_linerate ${CMAKE_CURRENT_LIST_DIR}/datapath_linerate.cpp)

add_executable(bench_validator ${CMAKE_CURRENT_LIST_DIR}/datapath_validator.cpp)
target_link_libraries(bench_validator PRIVATE rdout common)

add_executable(bench_filesync ${CMAKE_CURRENT_LIST_DIR}/datapath_filesync.cpp)
target_link_libraries(bench_filesync PRIVATE feedsink_core)
