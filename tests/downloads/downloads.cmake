trovane_test(downloads_records_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/RecordsTest.cpp
  LIBS trovane_downloads)
trovane_test(downloads_manager_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ManagerTest.cpp
  LIBS trovane_downloads)
