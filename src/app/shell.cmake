# The application: the Qt shell (window scene, script host on QtWebEngine, single
# instance) and the process entry. The host page is compiled in; the built-in
# bundle is copied next to the executable ("bundle/").
if(TROVANE_GUI)
  add_library(trovane_shell STATIC
    ${CMAKE_CURRENT_LIST_DIR}/WebScriptHost.cpp
    ${CMAKE_CURRENT_LIST_DIR}/SingleInstance.cpp
    ${CMAKE_CURRENT_LIST_DIR}/SceneDelegate.cpp
    ${CMAKE_CURRENT_LIST_DIR}/AppServices.cpp
    ${CMAKE_CURRENT_LIST_DIR}/SubtitleDesktop.cpp
    ${CMAKE_CURRENT_LIST_DIR}/PlayerSubtitles.cpp)
  set_target_properties(trovane_shell PROPERTIES AUTOMOC ON)
  target_link_libraries(trovane_shell PUBLIC trovane_services trovane_qt trovane_downloads
    trovane_server trovane_player_core trovane_player_ui trovane_subtitles trovane_dbus
    Qt6::Widgets Qt6::Network Qt6::WebEngineWidgets Qt6::WebChannel)

  add_executable(trovane ${CMAKE_CURRENT_LIST_DIR}/main.cpp ${CMAKE_CURRENT_LIST_DIR}/host.qrc)
  set_target_properties(trovane PROPERTIES AUTORCC ON)
  target_link_libraries(trovane PRIVATE trovane_shell)

  add_custom_target(trovane_bundle ALL
    COMMAND ${CMAKE_COMMAND} -E copy_directory ${PROJECT_SOURCE_DIR}/bundle $<TARGET_FILE_DIR:trovane>/bundle
    COMMENT "Copying the built-in script bundle")
  add_dependencies(trovane trovane_bundle)
endif()
