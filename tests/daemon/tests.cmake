# The server-manager tests use the fixed direct TCP ports 5948 to 5963 and
# hold a lock on them; everything else in this folder runs freely.
gtest_discover_tests(${t} TEST_FILTER "-Servman*"
  DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120)
gtest_discover_tests(${t} TEST_FILTER "Servman*"
  DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120 RESOURCE_LOCK vlm_direct_tcp_ports)
