# Loopback file server benchmark: a small command that serves a folder; the
# comparison with nginx runs through bench/server_bench.sh (not part of ctest).
add_executable(trovane_serve ${CMAKE_CURRENT_LIST_DIR}/server_cli.cpp)
target_link_libraries(trovane_serve PRIVATE trovane_server)
