trovane_test(http_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/HttpTest.cpp
  LIBS trovane_platform PkgConfig::HTTPLIB OpenSSL::SSL OpenSSL::Crypto)
