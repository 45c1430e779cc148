# The HLS planner and the segment transfer queue, in the download engine's library.
target_sources(trovane_downloads PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/HlsText.cpp
  ${CMAKE_CURRENT_LIST_DIR}/HlsUrl.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Planner.cpp
  ${CMAKE_CURRENT_LIST_DIR}/BGSession.cpp)
