# `cmake --install build --prefix <dir>` puts a runnable application in <dir>:
# the executable, its plugins (the media engine and the AAC decoder, opened at
# their first use), its built-in bundle and the speech worker (with the
# packages scripts/setup.sh installed for it) side by side in lib/trovane (the
# application finds them next to its executable), a command in bin that links
# to it, and a desktop entry with its icon.
if(NOT TROVANE_GUI)
  return()
endif()

set(TROVANE_APP_DIR ${CMAKE_INSTALL_LIBDIR}/trovane)
install(TARGETS trovane RUNTIME DESTINATION ${TROVANE_APP_DIR})
get_property(_trovane_plugins GLOBAL PROPERTY TROVANE_PLUGINS)
install(TARGETS ${_trovane_plugins} LIBRARY DESTINATION ${TROVANE_APP_DIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/bundle/ DESTINATION ${TROVANE_APP_DIR}/bundle)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/speech/ DESTINATION ${TROVANE_APP_DIR}/speech)
install(CODE "
  set(_bin \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
  file(MAKE_DIRECTORY \"\${_bin}\")
  file(CREATE_LINK \"../${TROVANE_APP_DIR}/trovane\" \"\${_bin}/trovane\" SYMBOLIC)
  message(STATUS \"Installing: \${_bin}/trovane -> ../${TROVANE_APP_DIR}/trovane\")
")

# The desktop entry names the command where it was installed (the prefix is
# known only when installing).
install(CODE "
  set(TROVANE_INSTALLED_EXE \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/trovane\")
  configure_file(\"${PROJECT_SOURCE_DIR}/data/trovane.desktop.in\" \"${CMAKE_BINARY_DIR}/trovane.desktop\" @ONLY)
")
install(FILES ${CMAKE_BINARY_DIR}/trovane.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${PROJECT_SOURCE_DIR}/data/trovane.svg
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
