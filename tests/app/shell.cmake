# The Qt side of the shell. The single-instance hand-over runs headless; the
# end-to-end test starts the real application and needs a display, so its
# ctest entry runs it under xvfb-run.
if(TROVANE_GUI)
  trovane_test(single_instance_tests
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/SingleInstanceTest.cpp
    LIBS trovane_shell)

  # The adapters to the real services (no display).
  trovane_test(app_services_tests
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/AppServicesTest.cpp
    LIBS trovane_shell)

  # The script host on a real web view (needs a display).
  add_executable(web_host_tests ${CMAKE_CURRENT_LIST_DIR}/WebScriptHostTest.cpp
    ${PROJECT_SOURCE_DIR}/src/app/host.qrc)
  set_target_properties(web_host_tests PROPERTIES AUTORCC ON)
  target_link_libraries(web_host_tests PRIVATE trovane_shell trovane_testsupport GTest::gtest
    GTest::gtest_main)
  add_test(NAME web_host COMMAND xvfb-run -a $<TARGET_FILE:web_host_tests>)
  set_tests_properties(web_host PROPERTIES TIMEOUT 300)

  add_executable(shell_e2e_tests ${CMAKE_CURRENT_LIST_DIR}/ShellE2ETest.cpp)
  target_link_libraries(shell_e2e_tests PRIVATE trovane_testsupport GTest::gtest GTest::gtest_main
    Qt6::Gui nlohmann_json::nlohmann_json)
  target_compile_definitions(shell_e2e_tests PRIVATE
    TROVANE_EXE="$<TARGET_FILE:trovane>"
    TROVANE_BUILD="${TROVANE_BUILD}"
    E2E_BUNDLE="${CMAKE_CURRENT_LIST_DIR}/bundles/e2e.jsbundle"
    E2E_DRIVER="${CMAKE_CURRENT_LIST_DIR}/bundles/drive-library.js"
    BUILTIN_BUNDLE="${PROJECT_SOURCE_DIR}/bundle/main.jsbundle")
  add_dependencies(shell_e2e_tests trovane trovane_gen_whisper_model)
  target_compile_definitions(shell_e2e_tests PRIVATE TROVANE_GEN_MODEL="$<TARGET_FILE:trovane_gen_whisper_model>")
  add_test(NAME shell_e2e
    COMMAND xvfb-run -a -s "-screen 0 1280x900x24" $<TARGET_FILE:shell_e2e_tests>)
  set_tests_properties(shell_e2e PROPERTIES TIMEOUT 300)
endif()
