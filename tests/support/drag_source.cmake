# A real drag of file URIs from a small GTK window, moved with the X test extension. include()
# this file where a test uses it.
include(${CMAKE_CURRENT_LIST_DIR}/x_windows.cmake)
if(NOT TARGET mk_test_drag_source)
  pkg_check_modules(MK_TEST_DRAG REQUIRED IMPORTED_TARGET GLOBAL gtk+-3.0 gdk-x11-3.0 xtst x11)
  add_library(mk_test_drag_source STATIC ${CMAKE_CURRENT_LIST_DIR}/drag_source.cpp)
  target_include_directories(mk_test_drag_source PUBLIC ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(mk_test_drag_source PUBLIC PkgConfig::MK_TEST_DRAG mk_test_x_windows)
endif()
