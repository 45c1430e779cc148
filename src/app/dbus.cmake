# Desktop services of the download engine over D-Bus (sleep inhibitor, notices).
if(TROVANE_GUI)
  add_library(trovane_dbus STATIC ${CMAKE_CURRENT_LIST_DIR}/DBusDesktop.cpp)
  target_link_libraries(trovane_dbus PUBLIC trovane_downloads trovane_platform Qt6::Core Qt6::DBus)
endif()
