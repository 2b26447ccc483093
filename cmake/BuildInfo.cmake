# Build-time constants of the "[build]" record and of get_build_info.
find_package(Git QUIET)
set(ZENTOR_BUILD_BRANCH "unknown")
set(ZENTOR_BUILD_COMMIT "unknown")
set(ZENTOR_BUILD_DIRTY "clean")
if(GIT_FOUND AND EXISTS ${CMAKE_SOURCE_DIR}/.git)
  execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --abbrev-ref HEAD
    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR} OUTPUT_VARIABLE _b OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE _rb ERROR_QUIET)
  if(_rb EQUAL 0)
    set(ZENTOR_BUILD_BRANCH "${_b}")
  endif()
  execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --short=7 HEAD
    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR} OUTPUT_VARIABLE _c OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE _rc ERROR_QUIET)
  if(_rc EQUAL 0)
    set(ZENTOR_BUILD_COMMIT "${_c}")
  endif()
  execute_process(COMMAND ${GIT_EXECUTABLE} status --porcelain --untracked-files=no
    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR} OUTPUT_VARIABLE _d OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE _rd ERROR_QUIET)
  if(_rd EQUAL 0 AND NOT "${_d}" STREQUAL "")
    set(ZENTOR_BUILD_DIRTY "dirty")
  endif()
endif()
if(CMAKE_BUILD_TYPE STREQUAL "Debug")
  set(ZENTOR_BUILD_PROFILE "DEV")
else()
  set(ZENTOR_BUILD_PROFILE "PROD")
endif()
set(ZENTOR_BUILD_OS "linux")
set(ZENTOR_BUILD_ARCH "x86_64")
set(ZENTOR_VERSION "${PROJECT_VERSION}")

# The build time is taken anew only when the other constants change, so that a
# re-configure of the same source state leaves the generated header untouched
# and nothing is rebuilt.
set(_key "${ZENTOR_VERSION}|${ZENTOR_BUILD_PROFILE}|${ZENTOR_BUILD_BRANCH}|${ZENTOR_BUILD_COMMIT}|${ZENTOR_BUILD_DIRTY}")
if(NOT DEFINED ZENTOR_BUILD_TIME_CACHED OR NOT "${ZENTOR_BUILD_KEY_CACHED}" STREQUAL "${_key}")
  string(TIMESTAMP _now "%Y-%m-%dT%H:%M:%SZ" UTC)
  set(ZENTOR_BUILD_TIME_CACHED "${_now}" CACHE INTERNAL "")
  set(ZENTOR_BUILD_KEY_CACHED "${_key}" CACHE INTERNAL "")
endif()
set(ZENTOR_BUILD_TIME "${ZENTOR_BUILD_TIME_CACHED}")
