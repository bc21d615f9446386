# The private PulseAudio daemon helper. include() this file where a test uses it.
if(NOT TARGET mk_test_pulse)
  add_library(mk_test_pulse STATIC ${CMAKE_CURRENT_LIST_DIR}/pulse_daemon.cpp)
  target_include_directories(mk_test_pulse PUBLIC ${PROJECT_SOURCE_DIR}/tests ${PROJECT_SOURCE_DIR}/src)
endif()

# A player of beeps that prints when the server played each (its stream's own timing).
if(NOT TARGET mk_test_beeper)
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(MK_TEST_PULSE_SIMPLE REQUIRED IMPORTED_TARGET libpulse-simple libpulse)
  add_executable(mk_test_beeper ${CMAKE_CURRENT_LIST_DIR}/beeper.cpp)
  target_link_libraries(mk_test_beeper PRIVATE PkgConfig::MK_TEST_PULSE_SIMPLE)
endif()
