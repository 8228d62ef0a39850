# Every test case starts in namespaces of its own (tests/support/vlm-sandbox),
# where the ComServer stand-in answers at the real host names on port 443
# and the pid file goes to a private /run. The fixed ports (discovery
# 43212..43227, direct TCP 5948..5963, 443) are then each test's own, so the
# suites that bind them run side by side without a lock.
set_target_properties(${t} PROPERTIES CROSSCOMPILING_EMULATOR "${VLM_SANDBOX}")
gtest_discover_tests(${t}
  DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
  TEST_FILTER "-ViewerLivenessBlackBoxTest.*"
  PROPERTIES TIMEOUT 120 ${VLM_TEST_ENV})
# A viewer that vanishes is given up by the kernel after about two minutes;
# its row waits for that.
gtest_discover_tests(${t}
  DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
  TEST_FILTER "ViewerLivenessBlackBoxTest.*"
  PROPERTIES TIMEOUT 300 ${VLM_TEST_ENV})

# A stand-in agent for the agent-keeping tests, which copy it beside a
# program as "vlmagent".
add_executable(vlm_test_agent ${CMAKE_CURRENT_SOURCE_DIR}/support/agent/TestAgent.cpp)
set_target_properties(vlm_test_agent PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
add_dependencies(test_daemon vlm_test_agent)
target_compile_definitions(test_daemon PRIVATE VLM_TEST_AGENT="$<TARGET_FILE:vlm_test_agent>")

# The load benchmark's client, where the benchmarks are built: one black-box
# test runs it for a few handshakes.
if(VLM_BUILD_BENCH)
  add_dependencies(test_daemon bench_load_client)
  target_compile_definitions(test_daemon PRIVATE VLM_LOAD_CLIENT="${CMAKE_BINARY_DIR}/bench/bench_load_client")
endif()
