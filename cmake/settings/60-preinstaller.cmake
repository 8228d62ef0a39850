# preinstaller: the heads of its two shell commands. A head is the fixed
# beginning of its command up to the opening apostrophe of the command's last,
# single-quoted word, which the program fills with its parameters and closes.
# Empty (the default): a curl command against the same registration and
# unregistration pages, host and TLS rules as vlmdaemon's own registration,
# built from the ComServer settings of 40-comserver.cmake. The program keeps
# the heads only in scrambled form.
set(VLM_PREINSTALLER_CA_FILE "" CACHE STRING
  "CA file the pre-installer's curl commands verify the ComServer with; empty: curl's own trust store")
set(VLM_PREINSTALLER_REGISTRATION_HEAD "" CACHE STRING
  "Whole registration command head, ending inside an opened single-quoted word that gets '&pincode=..&ComputerName=..'; empty: built from the ComServer settings")
set(VLM_PREINSTALLER_UNREGISTRATION_HEAD "" CACHE STRING
  "Whole unregistration command head, ending inside an opened single-quoted word that gets the server unique id; empty: built from the ComServer settings")

macro(vlm_preinstaller_emit name value)
  string(REPLACE "\\" "\\\\" _esc "${value}")
  string(REPLACE "\"" "\\\"" _esc "${_esc}")
  string(APPEND VLM_SETTINGS_BODY "inline constexpr const char ${name}[] = \"${_esc}\";\n")
endmacro()

math(EXPR _vlm_pi_connect "(${VLM_COMSERVER_CONNECT_TIMEOUT_MS} + 999) / 1000")
math(EXPR _vlm_pi_total "(${VLM_COMSERVER_TIMEOUT_MS} + 999) / 1000")
# No redirects, HTTPS only, no URL globbing; peer and host verification stay on.
set(_vlm_pi_curl "curl -sS -g --proto =https --connect-timeout ${_vlm_pi_connect} --max-time ${_vlm_pi_total}")
string(APPEND _vlm_pi_curl " -H 'ktrx-auth: 1' -H 'ktrx-version: 0.00.48' -A KTRX-Client")
if(NOT VLM_PREINSTALLER_CA_FILE STREQUAL "")
  string(REPLACE "'" "'\\''" _vlm_pi_ca "${VLM_PREINSTALLER_CA_FILE}")
  string(APPEND _vlm_pi_curl " --cacert '${_vlm_pi_ca}'")
endif()
set(_vlm_pi_base "https://${VLM_COMSERVER_PROD_LABEL}.${VLM_COMSERVER_LEGACY_DOMAIN}:${VLM_COMSERVER_PORT}/comserver")

set(_vlm_pi_head "${VLM_PREINSTALLER_REGISTRATION_HEAD}")
if(_vlm_pi_head STREQUAL "")
  set(_vlm_pi_head "${_vlm_pi_curl} ${_vlm_pi_base}/register_computer_pin.php --data-raw 'msp_id=${VLM_REGISTRATION_MSP_ID}&is_instance=1")
endif()
vlm_preinstaller_emit(VLM_PREINSTALLER_REGISTRATION_HEAD "${_vlm_pi_head}")

set(_vlm_pi_head "${VLM_PREINSTALLER_UNREGISTRATION_HEAD}")
if(_vlm_pi_head STREQUAL "")
  set(_vlm_pi_head "${_vlm_pi_curl} --data-raw '' '${_vlm_pi_base}/delete_server.php?sid=")
endif()
vlm_preinstaller_emit(VLM_PREINSTALLER_UNREGISTRATION_HEAD "${_vlm_pi_head}")
