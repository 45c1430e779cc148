# The Qt side of the base layer: the main executor on Qt's event loop.
if(TROVANE_GUI)
  add_library(trovane_qt STATIC ${CMAKE_CURRENT_LIST_DIR}/QtMainExecutor.cpp ${CMAKE_CURRENT_LIST_DIR}/QtMainExecutor.h)
  set_target_properties(trovane_qt PROPERTIES AUTOMOC ON)
  target_link_libraries(trovane_qt PUBLIC trovane_platform Qt6::Core)
endif()
