# openbox as the test display's window manager and a client that makes windows through xcb.
# include() this file where a test uses it, after xvfb.cmake.
if(NOT TARGET mk_test_openbox)
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(MK_TEST_XCB REQUIRED IMPORTED_TARGET xcb)
  add_library(mk_test_openbox STATIC ${CMAKE_CURRENT_LIST_DIR}/openbox.cpp)
  target_include_directories(mk_test_openbox PUBLIC ${PROJECT_SOURCE_DIR}/tests ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(mk_test_openbox PUBLIC mk_error fmt::fmt PkgConfig::MK_TEST_XCB)
endif()
