# A PulseAudio client that makes real streams for a test. include() this file where a test uses it.
if(NOT TARGET mk_test_pulse_client)
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(MK_TEST_PULSE_CLIENT REQUIRED IMPORTED_TARGET GLOBAL libpulse)
  add_library(mk_test_pulse_client STATIC ${CMAKE_CURRENT_LIST_DIR}/pulse_client.cpp)
  target_include_directories(mk_test_pulse_client PUBLIC ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(mk_test_pulse_client PUBLIC PkgConfig::MK_TEST_PULSE_CLIENT)
endif()
