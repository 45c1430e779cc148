# Tests of the HLS planner and the segment transfer queue (loopback server only).
trovane_test(downloads_planner_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/PlannerParseTest.cpp ${CMAKE_CURRENT_LIST_DIR}/PlannerFetchTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/PlannerStreamsTest.cpp
  LIBS trovane_downloads)
trovane_test(downloads_bgsession_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/BGSessionTest.cpp
  LIBS trovane_downloads)
