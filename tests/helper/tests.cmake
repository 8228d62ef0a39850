# Every test case starts in namespaces of its own (tests/support/vlm-sandbox),
# where the ComServer stand-in answers at the real host names on port 443.
set_target_properties(${t} PROPERTIES CROSSCOMPILING_EMULATOR "${VLM_SANDBOX}")

# vlmhelper as the black-box tests run it: the same main and library, with
# the trusted key and the install folder taken from the test's environment
# (tests/helper/seam). Built beside the tests, never installed.
set(vlm_helper_seam_dir ${CMAKE_BINARY_DIR}/tests/trust-seam)
add_executable(vlmhelper_trust_seam ${CMAKE_SOURCE_DIR}/helper/main.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/helper/seam/TestInstallSettings.cpp)
target_link_libraries(vlmhelper_trust_seam PRIVATE vlm_helper)
set_target_properties(vlmhelper_trust_seam PROPERTIES
  OUTPUT_NAME vlmhelper RUNTIME_OUTPUT_DIRECTORY ${vlm_helper_seam_dir})
add_dependencies(${t} vlmhelper_trust_seam)
# The in-process installation tests trust the same throw-away key.
target_sources(${t} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/helper/seam/TestInstallSettings.cpp)
target_compile_definitions(${t} PRIVATE VLM_HELPER_SEAM="${vlm_helper_seam_dir}/vlmhelper")

# Each test case runs in the sandbox, with a /tmp of its own: the helper
# channel's fixed name is then each test's own, and no suite needs a lock.
gtest_discover_tests(${t}
  DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
  PROPERTIES TIMEOUT 120 ${VLM_TEST_ENV})

# The install layout and the two service units.
add_test(NAME install_layout
  COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/helper/verify-install.sh ${CMAKE_BINARY_DIR})

# The configure-time check of the package-signing settings.
add_test(NAME signing_settings_check
  COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/helper/check-signing-settings.sh ${CMAKE_SOURCE_DIR})
