trovane_test(server_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/LocalServerHttpTest.cpp ${CMAKE_CURRENT_LIST_DIR}/LocalServerTest.cpp
  LIBS trovane_server)

# libFuzzer target for the request parser and the range rule. It needs clang
# (Debian's clang-14), so it is built by a custom command beside the g++ build;
# ctest runs it for a short fixed time from a fixed seed.
find_program(TROVANE_CLANGXX NAMES clang++ clang++-14)
if(TROVANE_CLANGXX AND NOT DEFINED TROVANE_LIBFUZZER_WORKS)
  set(_probe ${CMAKE_CURRENT_BINARY_DIR}/libfuzzer_probe.cpp)
  file(WRITE ${_probe} "extern \"C\" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }\n")
  execute_process(COMMAND ${TROVANE_CLANGXX} -fsanitize=fuzzer ${_probe} -o ${_probe}.out
                  RESULT_VARIABLE _rc OUTPUT_QUIET ERROR_QUIET)
  if(_rc EQUAL 0)
    set(TROVANE_LIBFUZZER_WORKS ON CACHE INTERNAL "")
  else()
    set(TROVANE_LIBFUZZER_WORKS OFF CACHE INTERNAL "")
    message(STATUS "clang cannot build libFuzzer targets (libclang-rt-14-dev missing?): no server_fuzz")
  endif()
endif()
if(TROVANE_CLANGXX AND TROVANE_LIBFUZZER_WORKS)
  set(_fuzz ${CMAKE_CURRENT_BINARY_DIR}/server_fuzz)
  set(_fuzz_src
    ${CMAKE_CURRENT_LIST_DIR}/LocalServerFuzzTest.cpp
    ${PROJECT_SOURCE_DIR}/src/playback/LocalServerHttp.cpp
    ${PROJECT_SOURCE_DIR}/src/store/LibraryStore.cpp
    ${PROJECT_SOURCE_DIR}/src/platform/Files.cpp)
  add_custom_command(OUTPUT ${_fuzz}
    COMMAND ${TROVANE_CLANGXX} -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined
            -fno-sanitize-recover=undefined -I${PROJECT_SOURCE_DIR}/src ${_fuzz_src}
            -lcrypto -o ${_fuzz}
    DEPENDS ${_fuzz_src} ${PROJECT_SOURCE_DIR}/src/playback/LocalServerHttp.h
            ${PROJECT_SOURCE_DIR}/src/platform/Files.h
    COMMENT "Building the request-parser fuzz target with clang"
    VERBATIM)
  add_custom_target(server_fuzz ALL DEPENDS ${_fuzz})

  # Seed inputs: an 8-byte file size followed by a request header.
  set(_seeds ${CMAKE_CURRENT_BINARY_DIR}/server_fuzz_seeds)
  set(_size10 "\n\n\n\n\n\n\n\n")  # any 8 bytes will do as a size
  file(WRITE ${_seeds}/get "${_size10}GET /0F8A1C2E-3B4D-4E5F-8A9B-0C1D2E3F4A5B/seg00000.ts?x HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nX-Trovane-Token: 0123456789abcdef0123456789abcdef\r\nRange: bytes=0-1, 4-5")
  file(WRITE ${_seeds}/suffix "${_size10}HEAD /%2E%2E/index.m3u8 HTTP/1.1\r\nrange: bytes=-30\r\nContent-Length: 5")
  file(WRITE ${_seeds}/plus "${_size10}get /a%zz HTTP/1.1\r\nRANGE: bytes=+2-99999999999999999999")
  # The words the parser looks for. Comparison tracing (-use_cmp) would find
  # them too, but it also feeds heap addresses into the mutations, and then two
  # runs from the same seed differ.
  set(_dict ${CMAKE_CURRENT_BINARY_DIR}/server_fuzz.dict)
  file(WRITE ${_dict} [=["bytes="
"range:"
"Range: "
"Host: "
"127.0.0.1:"
"localhost:"
"X-Trovane-Token: "
"Content-Length: "
"Transfer-Encoding: "
"HEAD"
"\x0d\x0a"
".."
"%2E"
"%00"
".m3u8"
".ts"
".m4s"
"0F8A1C2E-3B4D-4E5F-8A9B-0C1D2E3F4A5B"
]=])
  # The same work on every run: a fixed seed, a fixed number of inputs and an
  # empty corpus to start from (libFuzzer adds what it finds to the first
  # folder, so a kept folder would change the next run). Clang 14's address
  # sanitizer crashes at start-up now and then when the kernel randomises
  # addresses with 32 bits (vm.mmap_rnd_bits), so the target runs without
  # address randomisation wherever the system allows that. Leak checking at
  # exit is off: it fails under ptrace and in some containers.
  set(_corpus ${CMAKE_CURRENT_BINARY_DIR}/server_fuzz_corpus)
  add_test(NAME server_fuzz
    COMMAND sh -c [=[
      corpus=$1 seeds=$2; shift 2
      rm -rf "$corpus" && mkdir -p "$corpus" || exit 1
      norandom=
      setarch "$(uname -m)" -R true 2>/dev/null && norandom="setarch $(uname -m) -R"
      exec $norandom "$@" "$corpus" "$seeds"
    ]=] server_fuzz ${_corpus} ${_seeds}
            ${_fuzz} -seed=1 -runs=50000 -max_len=4096 -use_cmp=0 -dict=${_dict} -detect_leaks=0)
  set_tests_properties(server_fuzz PROPERTIES TIMEOUT 300
    ENVIRONMENT "ASAN_OPTIONS=detect_leaks=0")
endif()
