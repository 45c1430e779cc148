# The script bridge and the shell's core (no Qt): the native module QVNative,
# its serial queue and throttles, the application delegate's launch and
# activation logic, and the adapters to the real services.
add_library(trovane_bridge STATIC
  ${CMAKE_CURRENT_LIST_DIR}/QVNative.cpp
  ${CMAKE_CURRENT_LIST_DIR}/SerialQueue.cpp
  ${CMAKE_CURRENT_LIST_DIR}/AppDelegate.cpp)
target_include_directories(trovane_bridge PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(trovane_bridge PUBLIC trovane_platform trovane_store nlohmann_json::nlohmann_json
  Threads::Threads PRIVATE ICU::uc)

add_library(trovane_services STATIC
  ${CMAKE_CURRENT_LIST_DIR}/ServiceAdapters.cpp)
target_link_libraries(trovane_services PUBLIC trovane_bridge trovane_ota trovane_subtitles)
