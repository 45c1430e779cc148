trovane_test(platform_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ExecutorTest.cpp ${CMAKE_CURRENT_LIST_DIR}/UserDefaultsTest.cpp
          ${CMAKE_CURRENT_LIST_DIR}/SharedTest.cpp ${CMAKE_CURRENT_LIST_DIR}/CoalescingWriterTest.cpp
          ${CMAKE_CURRENT_LIST_DIR}/StrictJsonTest.cpp
  LIBS trovane_platform)
