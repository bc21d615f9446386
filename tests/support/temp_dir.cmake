# The temporary folder and file helpers of the tests (header only). include() this file where a
# test uses them.
if(NOT TARGET mk_test_temp_dir)
  add_library(mk_test_temp_dir INTERFACE)
  target_include_directories(mk_test_temp_dir INTERFACE ${PROJECT_SOURCE_DIR}/tests)
endif()
