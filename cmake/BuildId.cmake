# The build identifier the worker logs: the git description of the source tree
# at configure time, or "unknown" outside a git checkout.
find_package(Git QUIET)
set(VELTVPN_BUILD_ID "unknown")
if(GIT_FOUND)
  execute_process(COMMAND "${GIT_EXECUTABLE}" describe --always --dirty --tags
                  WORKING_DIRECTORY "${CMAKE_SOURCE_DIR}"
                  OUTPUT_VARIABLE _describe OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE _describe_rc ERROR_QUIET)
  if(_describe_rc EQUAL 0 AND NOT _describe STREQUAL "")
    set(VELTVPN_BUILD_ID "${_describe}")
  endif()
endif()
string(REPLACE "\\" "\\\\" VELTVPN_BUILD_ID_LITERAL "${VELTVPN_BUILD_ID}")
string(REPLACE "\"" "\\\"" VELTVPN_BUILD_ID_LITERAL "${VELTVPN_BUILD_ID_LITERAL}")
configure_file("${CMAKE_SOURCE_DIR}/src/config/build_id.h.in"
               "${CMAKE_BINARY_DIR}/generated/config/build_id.h" @ONLY)
