# Player tests. Headless: the controller on the fake engine, texts and geometry.
trovane_test(player_core_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/PlayerControllerTest.cpp ${CMAKE_CURRENT_LIST_DIR}/PlayerTextTest.cpp
  LIBS trovane_player_core)
# Headless libmpv against the real loopback server, with HLS titles made by
# ffmpeg at test time.
trovane_test(player_mpv_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/MediaMpvTest.cpp
  LIBS trovane_player_core trovane_server)
