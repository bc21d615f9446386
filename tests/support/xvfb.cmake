# The private test desktop (Xvfb, a D-Bus session, XDG folders). include() this file where a
# test uses it.
include(${CMAKE_CURRENT_LIST_DIR}/dbus.cmake)
if(NOT TARGET mk_test_xvfb)
  add_library(mk_test_xvfb STATIC ${CMAKE_CURRENT_LIST_DIR}/xvfb.cpp
              ${CMAKE_CURRENT_LIST_DIR}/xvfb_automation.cpp)
  target_include_directories(mk_test_xvfb PUBLIC ${PROJECT_SOURCE_DIR}/tests ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(mk_test_xvfb PUBLIC mk_test_dbus mk_error fmt::fmt
                        nlohmann_json::nlohmann_json)
endif()
