# The log capture of the tests (header only). include() this file where a test uses it.
if(NOT TARGET mk_test_log_capture)
  add_library(mk_test_log_capture INTERFACE)
  target_include_directories(mk_test_log_capture INTERFACE ${PROJECT_SOURCE_DIR}/tests
                                                           ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(mk_test_log_capture INTERFACE mk_log)
endif()
