# The script-bundle updater (no Qt): bundle choice, state file, download and install.
add_library(trovane_ota STATIC
  ${CMAKE_CURRENT_LIST_DIR}/OTA.cpp
  ${CMAKE_CURRENT_LIST_DIR}/OTAInstall.cpp)
target_include_directories(trovane_ota PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(trovane_ota PUBLIC trovane_platform)
# The application's identity as the script side sees it; the build number must
# change with every native release (it discards installed bundles).
target_compile_definitions(trovane_ota PRIVATE
  TROVANE_APP_VERSION="${PROJECT_VERSION}"
  TROVANE_APP_BUILD="${TROVANE_BUILD}")
