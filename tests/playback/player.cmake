# Player tests. Headless: the controller on the fake engine, texts and geometry.
trovane_test(player_core_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/PlayerControllerTest.cpp ${CMAKE_CURRENT_LIST_DIR}/PlayerTextTest.cpp
  LIBS trovane_player_core)
