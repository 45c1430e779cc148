# The download engine's core: records, store, scheduler, item run, accounting.
# Plain C++ (no Qt); the planner and the transfer queue add their sources from
# their own fragment.
add_library(trovane_downloads STATIC
  ${CMAKE_CURRENT_LIST_DIR}/DownloadRecords.cpp
  ${CMAKE_CURRENT_LIST_DIR}/DownloadSeams.cpp
  ${CMAKE_CURRENT_LIST_DIR}/KeepAlive.cpp
  ${CMAKE_CURRENT_LIST_DIR}/DownloadManager.cpp
  ${CMAKE_CURRENT_LIST_DIR}/DownloadLibrary.cpp
  ${CMAKE_CURRENT_LIST_DIR}/DownloadScheduler.cpp
  ${CMAKE_CURRENT_LIST_DIR}/DownloadRun.cpp
  ${CMAKE_CURRENT_LIST_DIR}/DownloadAccounting.cpp
  ${CMAKE_CURRENT_LIST_DIR}/SegmentAccounting.cpp
  ${CMAKE_CURRENT_LIST_DIR}/DownloadRules.cpp
  ${CMAKE_CURRENT_LIST_DIR}/SubtitleHandoff.cpp)
target_include_directories(trovane_downloads PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(trovane_downloads PUBLIC trovane_platform trovane_store trovane_subtitles nlohmann_json::nlohmann_json Threads::Threads)
