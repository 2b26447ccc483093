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
string(TIMESTAMP ZENTOR_BUILD_TIME "%Y-%m-%dT%H:%M:%SZ" UTC)
if(CMAKE_BUILD_TYPE STREQUAL "Debug")
  set(ZENTOR_BUILD_PROFILE "DEV")
else()
  set(ZENTOR_BUILD_PROFILE "PROD")
endif()
set(ZENTOR_BUILD_OS "linux")
set(ZENTOR_BUILD_ARCH "x86_64")
set(ZENTOR_VERSION "${PROJECT_VERSION}")
