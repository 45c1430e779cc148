trovane_test(downloads_records_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/RecordsTest.cpp
  LIBS trovane_downloads)
# The manager with fakes for the planner, the transfer queue and the desktop.
trovane_test(downloads_manager_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ManagerTest.cpp
          ${CMAKE_CURRENT_LIST_DIR}/AccountingTest.cpp
          ${CMAKE_CURRENT_LIST_DIR}/RunTest.cpp
  LIBS trovane_downloads)
# The engine end to end on a loopback server (fixture streams made by ffmpeg).
trovane_test(downloads_e2e_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/EndToEndTest.cpp
  LIBS trovane_downloads)
