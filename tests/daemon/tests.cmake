# Test suites that bind fixed ports (discovery 43212..43227, direct TCP
# 5948..5963) share one lock, so they never run at the same time. Add a
# suite's pattern here to put it under the lock.
set(vlm_fixed_port_suites "UdpServer*" "Servman*" "NormalModeBlackBox*" "HandshakeBlackBox*" "FileTransferBlackBox*"
  "HostileInputBlackBox*" "RemoteToolsBlackBox*")

string(REPLACE ";" ":" _vlm_locked "${vlm_fixed_port_suites}")
gtest_discover_tests(${t} TEST_FILTER "${_vlm_locked}" TEST_LIST ${t}_fixed_port_tests
  DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
  PROPERTIES TIMEOUT 120 RESOURCE_LOCK vlm_fixed_ports ${VLM_TEST_ENV})
gtest_discover_tests(${t} TEST_FILTER "-${_vlm_locked}"
  DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
  PROPERTIES TIMEOUT 120 ${VLM_TEST_ENV})
