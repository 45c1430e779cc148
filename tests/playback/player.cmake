# Player tests. Headless: the controller on the fake engine (with fake media
# controls), texts and geometry.
trovane_test(player_core_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/PlayerControllerTest.cpp ${CMAKE_CURRENT_LIST_DIR}/PlayerTextTest.cpp
          ${CMAKE_CURRENT_LIST_DIR}/PlayerRemoteTest.cpp ${CMAKE_CURRENT_LIST_DIR}/PlayerPreviewTest.cpp
          ${CMAKE_CURRENT_LIST_DIR}/PlayerGestureTest.cpp
          ${CMAKE_CURRENT_LIST_DIR}/PlayerAdjustTest.cpp ${CMAKE_CURRENT_LIST_DIR}/PlayerSubtitlesTest.cpp
          ${CMAKE_CURRENT_LIST_DIR}/LoopbackGateTest.cpp
  LIBS trovane_player_core)
# Headless libmpv against the real loopback server, with HLS titles made by
# ffmpeg at test time.
trovane_test(player_mpv_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/MediaMpvTest.cpp
  LIBS trovane_player_core trovane_server)

# The desktop's media controls (MPRIS) against a private dbus-daemon the test
# starts. Headless.
if(TROVANE_GUI)
  trovane_test(player_mpris_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/PlayerMprisTest.cpp
    LIBS trovane_player_ui Qt6::DBus)
  set_target_properties(player_mpris_test PROPERTIES AUTOMOC ON)
endif()

# The player screen in a real window: needs a display, so ctest runs it under
# xvfb-run (and it is not discovered test by test).
if(TROVANE_GUI)
  add_executable(player_screen_test ${CMAKE_CURRENT_LIST_DIR}/PlayerScreenTest.cpp)
  target_link_libraries(player_screen_test PRIVATE trovane_player_ui trovane_qt trovane_server
    trovane_testsupport Qt6::Test GTest::gtest GTest::gtest_main)
  add_test(NAME player_screen_xvfb
    COMMAND xvfb-run -a -s "-screen 0 1280x720x24" $<TARGET_FILE:player_screen_test>)
  set_tests_properties(player_screen_xvfb PROPERTIES TIMEOUT 120 LABELS "xvfb")
endif()

# The scrub preview and picture in picture in real windows, under xvfb-run.
if(TROVANE_GUI)
  add_executable(player_window_test ${CMAKE_CURRENT_LIST_DIR}/PlayerWindowTest.cpp)
  target_link_libraries(player_window_test PRIVATE trovane_player_ui trovane_qt trovane_server
    trovane_testsupport Qt6::Test GTest::gtest GTest::gtest_main)
  add_test(NAME player_window_xvfb
    COMMAND xvfb-run -a -s "-screen 0 1280x720x24" $<TARGET_FILE:player_window_test>)
  set_tests_properties(player_window_xvfb PROPERTIES TIMEOUT 180 LABELS "xvfb")
endif()
