# The composition root, headless (its own folders, the manual executor).
trovane_test(app_root_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/AppRootTest.cpp LIBS trovane_root)
