# The application executable (placeholder until the shell lands).
add_executable(trovane ${CMAKE_CURRENT_SOURCE_DIR}/main.cpp)
target_link_libraries(trovane PRIVATE trovane_platform)
