# The D-Bus desktop services against fake services on a private bus (no display).
if(TROVANE_GUI)
  trovane_test(dbus_desktop_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/DBusDesktopTest.cpp LIBS trovane_dbus)
endif()
