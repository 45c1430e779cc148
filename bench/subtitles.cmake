# Audio extraction benchmark against ffmpeg's stream copy; run it through
# bench/extract_bench.sh (not part of ctest).
add_executable(trovane_extract_bench ${CMAKE_CURRENT_LIST_DIR}/extract_bench.cpp)
target_link_libraries(trovane_extract_bench PRIVATE trovane_subtitles)
