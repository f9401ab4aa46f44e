# Build constants. Each path-like constant and the control-plane URL can be set at
# configure time so that a lab or test build points the service elsewhere; the
# service itself has no run-time configuration.
if(WIN32)
  set(_root "C:\\ProgramData\\VELTVPN")
  set(_stage "C:\\VPN\\stage\\")
  set(_wireguard "C:\\Program Files\\WireGuard\\wireguard.exe")
  set(_wg "C:\\Program Files\\WireGuard\\wg.exe")
  set(_pipe "\\\\.\\pipe\\veltvpn")
  set(_machine_key "")
  set(_log_env "ProgramData")
else()
  set(_root "/var/lib/veltvpn")
  set(_stage "/run/veltvpn/stage/")
  set(_wireguard "/usr/libexec/veltvpn/veltvpn-wireguard")
  set(_wg "/usr/bin/wg")
  set(_pipe "/run/veltvpn/veltvpn.sock")
  set(_machine_key "/etc/veltvpn/machine.key")
  set(_log_env "VELTVPN_LOG_ROOT")
  set(_wg_quick "/usr/bin/wg-quick")
  set(_tunnel_conf_dir "/etc/wireguard")
endif()

set(VELTVPN_DATA_ROOT "${_root}" CACHE STRING "Service data root")
set(VELTVPN_STAGE_DIR "${_stage}" CACHE STRING "Directory of the start-up breadcrumbs")
set(VELTVPN_WIREGUARD_EXE "${_wireguard}" CACHE STRING "Tunnel install/uninstall tool")
set(VELTVPN_WG_EXE "${_wg}" CACHE STRING "WireGuard query tool")
set(VELTVPN_PIPE_NAME "${_pipe}" CACHE STRING "Control pipe or socket")
set(VELTVPN_MACHINE_KEY_FILE "${_machine_key}" CACHE STRING
    "Root-only machine key for protected files (not used on Windows)")
set(VELTVPN_LOG_ROOT_ENV "${_log_env}" CACHE STRING
    "Environment variable naming the folder that holds the service log folder")
set(VELTVPN_CP_BASE_URL "https://api.veltvpn.com" CACHE STRING "Control-plane base URL")
set(VELTVPN_WG_QUICK_EXE "${_wg_quick}" CACHE STRING "wg-quick, which brings Linux tunnels up and down")
set(VELTVPN_TUNNEL_CONF_DIR "${_tunnel_conf_dir}" CACHE STRING
    "Where the Linux install tool keeps installed tunnel configurations")
set(VELTVPN_TUNNEL_NAME "veltvpn" CACHE STRING
    "WireGuard tunnel name (interface names are machine-wide: tests and labs pick their own)")
set(VELTVPN_CP_CA_FILE "" CACHE STRING "Extra CA bundle for the control plane (empty: system store only)")
set(VELTVPN_STALE_TUNNEL_SECONDS "180" CACHE STRING
    "Seconds of received bytes standing still while sending after which a tunnel counts as dead")
if(NOT VELTVPN_STALE_TUNNEL_SECONDS MATCHES "^[1-9][0-9]*$")
  message(FATAL_ERROR "VELTVPN_STALE_TUNNEL_SECONDS must be a positive number of seconds")
endif()

# The tunnel name is an interface name and a file name: keep it to what both allow.
if(NOT VELTVPN_TUNNEL_NAME MATCHES "^[A-Za-z0-9_=+.-]+$")
  message(FATAL_ERROR "VELTVPN_TUNNEL_NAME must be 1 to 15 of A-Z a-z 0-9 _ = + . -")
endif()
string(LENGTH "${VELTVPN_TUNNEL_NAME}" _tunnel_name_length)
if(_tunnel_name_length GREATER 15)
  message(FATAL_ERROR "VELTVPN_TUNNEL_NAME must be 1 to 15 of A-Z a-z 0-9 _ = + . -")
endif()

# CMake strings become C++ string literals: escape backslashes and quotes once here.
function(_veltvpn_cxx_literal out value)
  string(REPLACE "\\" "\\\\" value "${value}")
  string(REPLACE "\"" "\\\"" value "${value}")
  set(${out} "${value}" PARENT_SCOPE)
endfunction()

foreach(name DATA_ROOT STAGE_DIR WIREGUARD_EXE WG_EXE PIPE_NAME MACHINE_KEY_FILE LOG_ROOT_ENV
             CP_BASE_URL CP_CA_FILE TUNNEL_NAME WG_QUICK_EXE TUNNEL_CONF_DIR)
  _veltvpn_cxx_literal(VELTVPN_${name}_LITERAL "${VELTVPN_${name}}")
endforeach()
if(WIN32)
  set(VELTVPN_PATH_SEPARATOR_LITERAL "\\\\")
else()
  set(VELTVPN_PATH_SEPARATOR_LITERAL "/")
endif()

configure_file("${CMAKE_SOURCE_DIR}/src/config/build_constants.h.in"
               "${CMAKE_BINARY_DIR}/generated/config/build_constants.h" @ONLY)
include(cmake/BuildId.cmake)
