# The private PulseAudio daemon helper. include() this file where a test uses it.
if(NOT TARGET mk_test_pulse)
  add_library(mk_test_pulse STATIC ${CMAKE_CURRENT_LIST_DIR}/pulse_daemon.cpp)
  target_include_directories(mk_test_pulse PUBLIC ${PROJECT_SOURCE_DIR}/tests ${PROJECT_SOURCE_DIR}/src)
endif()
