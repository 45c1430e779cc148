# The player. trovane_player_core: the controller, position memory, skipping,
# next episode, texts and the libmpv engine (no Qt; tests run it headless).
# trovane_player_ui: the Qt screen, the video surface and the desktop's media
# controls (MPRIS on the session bus).
add_library(trovane_player_core STATIC
  ${CMAKE_CURRENT_LIST_DIR}/PlayerText.cpp
  ${CMAKE_CURRENT_LIST_DIR}/PlayerVC.cpp
  ${CMAKE_CURRENT_LIST_DIR}/PlayerAdjustments.cpp
  ${CMAKE_CURRENT_LIST_DIR}/PlayerKeys.cpp
  ${CMAKE_CURRENT_LIST_DIR}/PlayerSubtitles.cpp
  ${CMAKE_CURRENT_LIST_DIR}/SubtitleLayout.cpp
  ${CMAKE_CURRENT_LIST_DIR}/PlayerDefaults.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ViewGeometry.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ScrubPreview.cpp
  ${CMAKE_CURRENT_LIST_DIR}/PointerGestures.cpp
  ${CMAKE_CURRENT_LIST_DIR}/PlayerGestures.cpp
  ${CMAKE_CURRENT_LIST_DIR}/AudioRoutes.cpp
  ${CMAKE_CURRENT_LIST_DIR}/MpvPlayer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/LoopbackGate.cpp)
target_include_directories(trovane_player_core PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(trovane_player_core PUBLIC trovane_platform trovane_store trovane_server trovane_downloads
  PRIVATE PkgConfig::MPV ICU::uc)

if(TROVANE_GUI)
  add_library(trovane_player_ui STATIC
    ${CMAKE_CURRENT_LIST_DIR}/PlayerView.cpp
    ${CMAKE_CURRENT_LIST_DIR}/PlayerView.h
    ${CMAKE_CURRENT_LIST_DIR}/ScrubBar.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ScrubBar.h
    ${CMAKE_CURRENT_LIST_DIR}/ScrubPreviewBox.cpp
    ${CMAKE_CURRENT_LIST_DIR}/PipWindow.cpp
    ${CMAKE_CURRENT_LIST_DIR}/PipWindow.h
    ${CMAKE_CURRENT_LIST_DIR}/ScrubPreviewBox.h
    ${CMAKE_CURRENT_LIST_DIR}/PlayerScreen.cpp
    ${CMAKE_CURRENT_LIST_DIR}/PlayerScreen.h
    ${CMAKE_CURRENT_LIST_DIR}/PlayerMpris.cpp
    ${CMAKE_CURRENT_LIST_DIR}/PlayerMpris.h)
  set_target_properties(trovane_player_ui PROPERTIES AUTOMOC ON)
  target_link_libraries(trovane_player_ui PUBLIC trovane_player_core Qt6::Widgets Qt6::OpenGL Qt6::OpenGLWidgets Qt6::DBus
    PRIVATE PkgConfig::MPV)
endif()
