# The composition root (no Qt): makes the services in order and wires the
# subsystems to each other and to the shell's and the bridge's interfaces.
add_library(trovane_root STATIC
  ${CMAKE_CURRENT_LIST_DIR}/AppRoot.cpp
  ${CMAKE_CURRENT_LIST_DIR}/AppServices.cpp
  ${CMAKE_CURRENT_LIST_DIR}/SubtitleHandoff.cpp)
target_link_libraries(trovane_root PUBLIC trovane_services trovane_downloads trovane_server
  trovane_player_core trovane_subtitles)
