# Real clicks through the X test extension on GTK's display. include() this file where a test
# uses it.
if(NOT TARGET mk_test_x_pointer)
  pkg_check_modules(MK_TEST_X_POINTER REQUIRED IMPORTED_TARGET GLOBAL gtk+-3.0 gdk-x11-3.0 xtst
                    x11)
  add_library(mk_test_x_pointer STATIC ${CMAKE_CURRENT_LIST_DIR}/x_pointer.cpp)
  target_include_directories(mk_test_x_pointer PUBLIC ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(mk_test_x_pointer PUBLIC PkgConfig::MK_TEST_X_POINTER)
endif()
