# The one way a folder declares what it builds. Each folder's CMakeLists.txt
# lists its libraries and tests with these functions, sources by name, in the
# order they depend on each other.

# trovane_library(<name> [QT] [GUI] SOURCES <files...> [PUBLIC <libs...>] [PRIVATE <libs...>])
#   A static library whose headers are included as "<folder>/<File>.h" from src/.
#   QT runs moc on its sources; GUI builds it only with TROVANE_GUI.
function(trovane_library name)
  cmake_parse_arguments(L "QT;GUI" "" "SOURCES;PUBLIC;PRIVATE" ${ARGN})
  if(L_GUI AND NOT TROVANE_GUI)
    return()
  endif()
  add_library(${name} STATIC ${L_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${L_PUBLIC} PRIVATE ${L_PRIVATE})
  if(L_QT)
    set_target_properties(${name} PROPERTIES AUTOMOC ON)
  endif()
endfunction()

# trovane_test(<name> [QT] [GUI] [XVFB <screen>] SOURCES <files...> LIBS <libs...>)
#   One GoogleTest executable. Without XVFB ctest discovers its tests one by one;
#   with XVFB (a screen such as "1280x720x24") it needs a display, so ctest runs
#   the whole executable once under xvfb-run. GUI and XVFB tests need TROVANE_GUI.
function(trovane_test name)
  cmake_parse_arguments(T "QT;GUI" "XVFB" "SOURCES;LIBS" ${ARGN})
  if((T_GUI OR T_XVFB) AND NOT TROVANE_GUI)
    return()
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} trovane_testsupport GTest::gtest GTest::gtest_main GTest::gmock)
  if(T_QT)
    set_target_properties(${name} PROPERTIES AUTOMOC ON)
  endif()
  if(T_XVFB)
    add_test(NAME ${name} COMMAND xvfb-run -a -s "-screen 0 ${T_XVFB}" $<TARGET_FILE:${name}>)
    set_tests_properties(${name} PROPERTIES TIMEOUT 300 LABELS "xvfb")
  else()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
  endif()
endfunction()
