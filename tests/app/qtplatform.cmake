if(TROVANE_GUI)
  trovane_test(qt_executor_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/QtMainExecutorTest.cpp LIBS trovane_qt)
endif()
