# Download benchmark: our engine against ffmpeg, yt-dlp and aria2c on a loopback
# HLS fixture served with a per-request delay. Run bench/download_bench.sh (not
# part of ctest).
add_executable(trovane_dl_engine ${CMAKE_CURRENT_LIST_DIR}/download_engine.cpp)
target_link_libraries(trovane_dl_engine PRIVATE trovane_downloads)
pkg_check_modules(DLBENCH_HTTPLIB IMPORTED_TARGET cpp-httplib)
if(DLBENCH_HTTPLIB_FOUND)
  add_executable(trovane_dl_server ${CMAKE_CURRENT_LIST_DIR}/download_server.cpp)
  target_link_libraries(trovane_dl_server PRIVATE PkgConfig::DLBENCH_HTTPLIB Threads::Threads)
endif()
