# The private D-Bus session and Secret Service helpers. include() this file where a test uses it.
if(NOT TARGET mk_test_dbus)
  pkg_check_modules(MK_TEST_GIO REQUIRED IMPORTED_TARGET GLOBAL gio-2.0)
  add_library(mk_test_dbus STATIC ${CMAKE_CURRENT_LIST_DIR}/dbus_session.cpp)
  target_include_directories(mk_test_dbus PUBLIC ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(mk_test_dbus PUBLIC PkgConfig::MK_TEST_GIO)
endif()
