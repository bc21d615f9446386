# Finding a program's main window on the test's X display. include() this file where a test uses it.
if(NOT TARGET mk_test_x_windows)
  find_package(X11 REQUIRED)
  add_library(mk_test_x_windows STATIC ${CMAKE_CURRENT_LIST_DIR}/x_windows.cpp)
  target_include_directories(mk_test_x_windows PUBLIC ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(mk_test_x_windows PUBLIC X11::X11)
endif()
