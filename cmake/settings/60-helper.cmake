# vlmhelper: the package-signing key that update packages must be signed
# with, and the limits of a package download.
#
# The fingerprint is the signing key's full 40-digit OpenPGP fingerprint
# (upper-case hex); the public key is that key in binary OpenPGP form
# (gpg --export FINGERPRINT | base64 -w0). Only the public key belongs here.
# With either left empty, vlmhelper refuses every package.
vlm_setting(VLM_PACKAGE_SIGNING_FINGERPRINT STRING "" "Full fingerprint (40 hex digits) of the key that update packages must be signed with")
vlm_setting(VLM_PACKAGE_SIGNING_KEY STRING "" "That key's public part, binary OpenPGP (gpg --export) in Base64 on one line")
vlm_setting(VLM_UPDATE_MAX_PACKAGE_BYTES INT 536870912 "Largest update package vlmhelper downloads or installs, bytes")
vlm_setting(VLM_UPDATE_CONNECT_TIMEOUT_MS INT 15000 "Connect time-out of a package download, milliseconds")
vlm_setting(VLM_UPDATE_DOWNLOAD_TIMEOUT_MS INT 1800000 "Overall time-out of a package download, milliseconds")
vlm_setting(VLM_UPDATE_LOW_SPEED_BYTES INT 1024 "A package download slower than this many bytes per second ...")
vlm_setting(VLM_UPDATE_LOW_SPEED_SECONDS INT 60 "... for this many seconds is given up")

include(${CMAKE_SOURCE_DIR}/cmake/VlmSigningKeyCheck.cmake)
vlm_check_signing_settings("${VLM_PACKAGE_SIGNING_FINGERPRINT}" "${VLM_PACKAGE_SIGNING_KEY}"
  "${CMAKE_BINARY_DIR}/CMakeFiles/vlm-signing-check")
