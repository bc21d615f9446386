# cmake -DUI_DIR=<ui> -DOUT_DIR=<folder> -DSTAMP=<file> -DNPM=<npm> -P build_ui.cmake
# Builds the pages into OUT_DIR, installing the pages' packages first when the lock file is newer
# than the last install. node_modules is shared by every build folder of the source tree, so
# builds of one tree take turns.
foreach(var UI_DIR OUT_DIR STAMP NPM)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "build_ui.cmake: ${var} is not set")
  endif()
endforeach()

set(lock_root "/tmp")
if(DEFINED ENV{TMPDIR} AND IS_DIRECTORY "$ENV{TMPDIR}")
  set(lock_root "$ENV{TMPDIR}")
endif()
string(SHA1 tree_id "${UI_DIR}")
file(LOCK "${lock_root}/mk-ui-${tree_id}.lock" GUARD PROCESS TIMEOUT 900 RESULT_VARIABLE lock_result)
if(NOT lock_result EQUAL 0)
  message(FATAL_ERROR "build_ui.cmake: cannot lock the pages' tree: ${lock_result}")
endif()

set(install_stamp "${UI_DIR}/node_modules/.install-stamp")
if(NOT EXISTS "${install_stamp}" OR "${UI_DIR}/package-lock.json" IS_NEWER_THAN "${install_stamp}")
  message(STATUS "Installing the pages' packages (npm ci)")
  execute_process(COMMAND "${NPM}" ci --no-audit --no-fund
                  WORKING_DIRECTORY "${UI_DIR}" RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "npm ci failed in ${UI_DIR} (${rc})")
  endif()
  file(TOUCH "${install_stamp}")
endif()

execute_process(COMMAND "${CMAKE_COMMAND}" -E env "MK_UI_OUT_DIR=${OUT_DIR}" NO_COLOR=1
                        "${NPM}" run --silent build
                WORKING_DIRECTORY "${UI_DIR}" RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the pages did not build (npm run build in ${UI_DIR}: ${rc})")
endif()
file(TOUCH "${STAMP}")
