# The player. trovane_player_core: the controller, position memory, skipping,
# next episode, texts and the libmpv engine (no Qt; tests run it headless).
# trovane_player_ui: the Qt screen and the video surface.
add_library(trovane_player_core STATIC
  ${CMAKE_CURRENT_LIST_DIR}/PlayerText.cpp
  ${CMAKE_CURRENT_LIST_DIR}/PlayerVC.cpp
  ${CMAKE_CURRENT_LIST_DIR}/PlayerDefaults.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ViewGeometry.cpp
  ${CMAKE_CURRENT_LIST_DIR}/MpvPlayer.cpp)
target_include_directories(trovane_player_core PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(trovane_player_core PUBLIC trovane_platform trovane_server trovane_downloads
  PRIVATE PkgConfig::MPV ICU::uc)
