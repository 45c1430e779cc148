# The loopback file server (no Qt): request handling and the socket server.
add_library(trovane_server STATIC
  ${CMAKE_CURRENT_LIST_DIR}/LocalServer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/LocalServerHttp.cpp)
target_include_directories(trovane_server PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(trovane_server PUBLIC trovane_platform trovane_store Threads::Threads)
