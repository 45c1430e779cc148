# Audio extraction benchmark against ffmpeg's stream copy; run it through
# bench/extract_bench.sh (not part of ctest).
add_executable(trovane_extract_bench ${CMAKE_CURRENT_LIST_DIR}/extract_bench.cpp)
target_link_libraries(trovane_extract_bench PRIVATE trovane_subtitles)

# Speech adapter against the binding called directly; run it through
# bench/speech_bench.sh (not part of ctest).
add_executable(trovane_speech_bench ${CMAKE_CURRENT_LIST_DIR}/speech_bench.cpp)
target_link_libraries(trovane_speech_bench PRIVATE trovane_subtitles)
