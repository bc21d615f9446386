# A RANDR monitor of the test's own on its X display. include() this file where a test uses it.
if(NOT TARGET mk_test_x_monitors)
  find_package(X11 REQUIRED)
  add_library(mk_test_x_monitors STATIC ${CMAKE_CURRENT_LIST_DIR}/x_monitors.cpp)
  target_include_directories(mk_test_x_monitors PUBLIC ${PROJECT_SOURCE_DIR}/tests
                             ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(mk_test_x_monitors PUBLIC X11::X11 X11::Xrandr mk_error fmt::fmt)
endif()
