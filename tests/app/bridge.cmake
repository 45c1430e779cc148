# The script bridge and the shell's core, headless (fakes and the manual executor).
trovane_test(bridge_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/QVNativeTest.cpp ${CMAKE_CURRENT_LIST_DIR}/AppDelegateTest.cpp
  LIBS trovane_services)
