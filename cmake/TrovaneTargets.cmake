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

# Every test runs with a home of its own in the build folder (HOME and the XDG
# folders), so nothing a test or a library under it writes (the sound
# server's runtime folder, caches, settings) lands in the user's own home.
# Tests that need a clean home make a temporary one inside it (TestEnv).
set(TROVANE_TEST_HOME ${CMAKE_BINARY_DIR}/test-home)
file(MAKE_DIRECTORY ${TROVANE_TEST_HOME}/.config ${TROVANE_TEST_HOME}/.local/share ${TROVANE_TEST_HOME}/.cache
     ${TROVANE_TEST_HOME}/.local/state ${TROVANE_TEST_HOME}/run)
file(CHMOD ${TROVANE_TEST_HOME} ${TROVANE_TEST_HOME}/run DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
set(TROVANE_TEST_ENV env HOME=${TROVANE_TEST_HOME} XDG_CONFIG_HOME=${TROVANE_TEST_HOME}/.config
    XDG_DATA_HOME=${TROVANE_TEST_HOME}/.local/share XDG_CACHE_HOME=${TROVANE_TEST_HOME}/.cache
    XDG_STATE_HOME=${TROVANE_TEST_HOME}/.local/state XDG_RUNTIME_DIR=${TROVANE_TEST_HOME}/run)

# Runs the test executable through `env` with that home: ctest prefixes a
# target's launcher to the tests it discovers and to add_test commands that
# name the target (CMake 3.25 has no other per-target test launcher).
function(trovane_test_home target)
  set_target_properties(${target} PROPERTIES CROSSCOMPILING_EMULATOR "${TROVANE_TEST_ENV}")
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
  add_dependencies(${name} trovane_plugins)
  if(T_QT)
    set_target_properties(${name} PROPERTIES AUTOMOC ON)
  endif()
  trovane_test_home(${name})
  if(T_XVFB)
    # The whole executable is one ctest test (up to about 40 s on a quiet
    # machine), so its time-out is that of ten such runs and more.
    add_test(NAME ${name} COMMAND ${TROVANE_TEST_ENV} xvfb-run -a -s "-screen 0 ${T_XVFB}" $<TARGET_FILE:${name}>)
    set_tests_properties(${name} PROPERTIES TIMEOUT 900 LABELS "xvfb")
  else()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
  endif()
endfunction()

# trovane_fuzz(<name> SOURCES <files...> LIBS <libs...> SEEDS <folder> [DICT <file>]
#              [RUNS <n>] [MAX_LEN <bytes>])
#   A libFuzzer target for code that reads outside input; SOURCES define
#   LLVMFuzzerTestOneInput and abort on any broken invariant. SEEDS (a folder
#   of this source folder) holds the starting inputs and every input that once
#   broke the code. In the fuzzing build (TROVANE_FUZZING) ctest runs RUNS
#   inputs (default 20000) from a fixed seed, the same work every time, sized
#   to take at most about 15 s on one quiet core so that a machine ten times
#   slower stays well inside the time-out; otherwise it runs the entry point
#   once on each kept input. Longer fuzzing is scripts/fuzz.sh, outside ctest.
function(trovane_fuzz name)
  cmake_parse_arguments(F "" "SEEDS;DICT;RUNS;MAX_LEN" "SOURCES;LIBS" ${ARGN})
  if(NOT F_RUNS)
    set(F_RUNS 20000)
  endif()
  if(NOT F_MAX_LEN)
    set(F_MAX_LEN 4096)
  endif()
  set(seeds ${CMAKE_CURRENT_SOURCE_DIR}/${F_SEEDS})
  add_executable(${name} ${F_SOURCES})
  target_link_libraries(${name} PRIVATE ${F_LIBS})
  trovane_test_home(${name})
  if(NOT TROVANE_FUZZING)
    target_link_libraries(${name} PRIVATE trovane_fuzz_replay)
    add_test(NAME ${name} COMMAND ${name} ${seeds})
    set_tests_properties(${name} PROPERTIES TIMEOUT 300 LABELS "fuzz")
    return()
  endif()
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  set(dict)
  set(dictfile)
  if(F_DICT)
    set(dictfile ${CMAKE_CURRENT_SOURCE_DIR}/${F_DICT})
    set(dict -dict=${dictfile})
  endif()
  # A fixed seed, a fixed number of inputs and an empty corpus to start from
  # (libFuzzer adds what it finds to the first folder, so a kept folder would
  # change the next run). Comparison tracing (-use_cmp) stays off: it feeds
  # heap addresses into the mutations, and then two runs from the same seed
  # differ; the dictionary names the words instead. Clang 14's address
  # sanitizer crashes at start-up now and then when the kernel randomises
  # addresses with 32 bits (vm.mmap_rnd_bits), so the target runs without
  # address randomisation wherever the system allows that. Leak checking at
  # exit is off: it fails under ptrace and in some containers.
  set(corpus ${CMAKE_CURRENT_BINARY_DIR}/${name}_corpus)
  file(APPEND ${CMAKE_BINARY_DIR}/fuzz-targets.tsv
       "${name}\t${CMAKE_CURRENT_BINARY_DIR}/${name}\t${seeds}\t${F_MAX_LEN}\t${dictfile}\n")
  add_test(NAME ${name}
    COMMAND ${TROVANE_TEST_ENV} sh -c [=[
      corpus=$1 seeds=$2; shift 2
      rm -rf "$corpus" && mkdir -p "$corpus" || exit 1
      norandom=
      setarch "$(uname -m)" -R true 2>/dev/null && norandom="setarch $(uname -m) -R"
      exec $norandom "$@" "$corpus" "$seeds"
    ]=] ${name} ${corpus} ${seeds}
            $<TARGET_FILE:${name}> -seed=1 -runs=${F_RUNS} -max_len=${F_MAX_LEN} -use_cmp=0 ${dict}
            -detect_leaks=0 -artifact_prefix=${CMAKE_CURRENT_BINARY_DIR}/${name}-)
  set_tests_properties(${name} PROPERTIES TIMEOUT 300 LABELS "fuzz"
    ENVIRONMENT "ASAN_OPTIONS=detect_leaks=0")
endfunction()

# trovane_plugin(<name> NAME <base> SOURCES <files...> LIBS <libs...>)
#   A plugin, lib<base>.so, that the application opens at run time (see
#   src/platform/Plugin.h): built into the build tree's plugin folder and
#   installed beside the executable. It carries what it links from our static
#   libraries, hidden; only its entry points (marked visible) are exported.
set_property(GLOBAL PROPERTY TROVANE_PLUGINS "")
function(trovane_plugin name)
  cmake_parse_arguments(P "" "NAME" "SOURCES;LIBS" ${ARGN})
  add_library(${name} MODULE ${P_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PRIVATE ${P_LIBS})
  set_target_properties(${name} PROPERTIES PREFIX "lib" OUTPUT_NAME ${P_NAME} SUFFIX ".so"
    LIBRARY_OUTPUT_DIRECTORY ${TROVANE_PLUGIN_DIR} CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
  target_link_options(${name} PRIVATE -Wl,--exclude-libs,ALL)
  if(NOT TROVANE_SANITIZE)
    # Everything it uses is linked in or comes from a library it names (the
    # sanitizer's run time comes from the program).
    target_link_options(${name} PRIVATE -Wl,--no-undefined)
  endif()
  set_property(GLOBAL APPEND PROPERTY TROVANE_PLUGINS ${name})
endfunction()
