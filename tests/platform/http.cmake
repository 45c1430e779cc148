# The fake server is built on cpp-httplib (a compiled library on Debian; its
# pkg-config flags must match the ones the library was built with).
if(NOT TARGET PkgConfig::HTTPLIB)
  pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET GLOBAL cpp-httplib)
  target_link_libraries(trovane_testsupport PRIVATE PkgConfig::HTTPLIB)
endif()

trovane_test(http_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/HttpTest.cpp
  LIBS trovane_platform PkgConfig::HTTPLIB OpenSSL::SSL OpenSSL::Crypto)
