# The bundle updater: state file and bundle choice, download and install (headless).
trovane_test(ota_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/OTAStateTest.cpp ${CMAKE_CURRENT_LIST_DIR}/OTAInstallTest.cpp
  LIBS trovane_ota)
