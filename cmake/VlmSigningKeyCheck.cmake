# Checks the package-signing settings when the build is configured, so that
# a typing error gives a message here instead of a vlmhelper that refuses
# every package. Both empty is allowed (a build that installs no package);
# otherwise the fingerprint must be 40 hex digits and the key must be
# Base64 of an OpenPGP public key that `gpg --show-keys` reads and whose
# primary key has exactly that fingerprint.
#
# Included by cmake/settings/60-helper.cmake. Also runs on its own:
#   cmake -DVLM_PACKAGE_SIGNING_FINGERPRINT=.. -DVLM_PACKAGE_SIGNING_KEY=..
#         -DVLM_SIGNING_CHECK_DIR=<scratch folder> -P cmake/VlmSigningKeyCheck.cmake

function(vlm_check_signing_settings fingerprint key work_dir)
  string(REGEX REPLACE "[ \t\r\n]" "" key "${key}")
  if(fingerprint STREQUAL "" AND key STREQUAL "")
    return()
  endif()
  set(_hint "VLM_PACKAGE_SIGNING_FINGERPRINT must be the signing key's full fingerprint and VLM_PACKAGE_SIGNING_KEY its public key (gpg --export FINGERPRINT | base64 -w0)")
  if(NOT fingerprint MATCHES "^[0-9A-Fa-f]+$")
    message(FATAL_ERROR "VLM_PACKAGE_SIGNING_FINGERPRINT is not 40 hex digits (it holds other characters or is empty). ${_hint}")
  endif()
  string(LENGTH "${fingerprint}" _length)
  if(NOT _length EQUAL 40)
    message(FATAL_ERROR "VLM_PACKAGE_SIGNING_FINGERPRINT has ${_length} hex digits, not 40. ${_hint}")
  endif()
  if(key STREQUAL "")
    message(FATAL_ERROR "VLM_PACKAGE_SIGNING_KEY is empty while the fingerprint is set. ${_hint}")
  endif()
  if(NOT key MATCHES "^[A-Za-z0-9+/]+=?=?$")
    message(FATAL_ERROR "VLM_PACKAGE_SIGNING_KEY is not Base64 on one line. ${_hint}")
  endif()

  find_program(VLM_GPG_PROGRAM gpg)
  find_program(VLM_BASE64_PROGRAM base64)
  if(NOT VLM_GPG_PROGRAM OR NOT VLM_BASE64_PROGRAM)
    message(FATAL_ERROR "gpg and base64 are needed to check VLM_PACKAGE_SIGNING_KEY")
  endif()
  file(REMOVE_RECURSE "${work_dir}")
  file(MAKE_DIRECTORY "${work_dir}/gnupg")
  file(CHMOD "${work_dir}/gnupg" DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
  file(WRITE "${work_dir}/key.b64" "${key}\n")
  execute_process(COMMAND "${VLM_BASE64_PROGRAM}" -d "${work_dir}/key.b64"
    OUTPUT_FILE "${work_dir}/key.bin" RESULT_VARIABLE _rc ERROR_QUIET)
  if(NOT _rc EQUAL 0)
    file(REMOVE_RECURSE "${work_dir}")
    message(FATAL_ERROR "VLM_PACKAGE_SIGNING_KEY does not decode as Base64. ${_hint}")
  endif()
  # A private, empty home: the machine's own keyrings are never read.
  execute_process(COMMAND "${VLM_GPG_PROGRAM}" --homedir "${work_dir}/gnupg" --batch --no-autostart
      --with-colons --fixed-list-mode --show-keys "${work_dir}/key.bin"
    OUTPUT_VARIABLE _listing RESULT_VARIABLE _rc ERROR_QUIET)
  file(REMOVE_RECURSE "${work_dir}")
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "VLM_PACKAGE_SIGNING_KEY is not an OpenPGP public key that gpg can read. ${_hint}")
  endif()
  # The fingerprint of the first primary key: the "fpr" line right after "pub".
  string(REPLACE "\n" ";" _lines "${_listing}")
  set(_primary "")
  set(_after_pub FALSE)
  foreach(_line IN LISTS _lines)
    if(_line MATCHES "^pub:")
      set(_after_pub TRUE)
    elseif(_after_pub AND _line MATCHES "^fpr:+([0-9A-Fa-f]+):")
      set(_primary "${CMAKE_MATCH_1}")
      break()
    endif()
  endforeach()
  string(TOUPPER "${fingerprint}" _wanted)
  string(TOUPPER "${_primary}" _primary)
  if(_primary STREQUAL "")
    message(FATAL_ERROR "VLM_PACKAGE_SIGNING_KEY holds no public key. ${_hint}")
  endif()
  if(NOT _primary STREQUAL _wanted)
    message(FATAL_ERROR "VLM_PACKAGE_SIGNING_KEY is the key ${_primary}, not VLM_PACKAGE_SIGNING_FINGERPRINT ${_wanted}. ${_hint}")
  endif()
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  if(NOT DEFINED VLM_SIGNING_CHECK_DIR)
    message(FATAL_ERROR "VLM_SIGNING_CHECK_DIR names no scratch folder")
  endif()
  vlm_check_signing_settings("${VLM_PACKAGE_SIGNING_FINGERPRINT}" "${VLM_PACKAGE_SIGNING_KEY}"
    "${VLM_SIGNING_CHECK_DIR}")
endif()
