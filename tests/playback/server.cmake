trovane_test(server_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/LocalServerHttpTest.cpp ${CMAKE_CURRENT_LIST_DIR}/LocalServerTest.cpp
  LIBS trovane_server)
