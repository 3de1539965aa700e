# Tests of zv_session's gateway share: the parts on their own, and the
# handshake against the test appliance over TLS.
set(ZV_SESSION_TEST_DIR ${CMAKE_CURRENT_LIST_DIR})
zv_test(session_gateway_tests
  SOURCES ${ZV_SESSION_TEST_DIR}/session_units_test.cpp ${ZV_SESSION_TEST_DIR}/session_records_test.cpp
  DEPS zv_session TSAN)
