# Tests of zv_session's gateway share: the parts on their own, and the
# handshake against the test appliance over TLS.
set(ZV_SESSION_TEST_DIR ${CMAKE_CURRENT_LIST_DIR})
zv_test(session_gateway_tests
  SOURCES ${ZV_SESSION_TEST_DIR}/session_units_test.cpp ${ZV_SESSION_TEST_DIR}/session_records_test.cpp
    ${ZV_SESSION_TEST_DIR}/master_session_test.cpp
  DEPS zv_session TSAN)

if(ZV_TESTS AND NOT ZV_TSAN_ONLY)
  find_package(Python3 COMPONENTS Interpreter QUIET)
  if(Python3_Interpreter_FOUND)
    set(ZV_SESSION_PYTHON ${Python3_EXECUTABLE})
  else()
    set(ZV_SESSION_PYTHON /usr/bin/python3)
  endif()
  zv_test(session_appliance_tests
    SOURCES ${ZV_SESSION_TEST_DIR}/gateway_appliance_test.cpp
    DEPS zv_session)
  if(TARGET session_appliance_tests)
    target_compile_definitions(session_appliance_tests PRIVATE
      ZV_PYTHON="${ZV_SESSION_PYTHON}" ZV_APPLIANCE="${ZV_ROOT}/testing/appliance/appliance.py")
  endif()
endif()

# The server context against the test appliance: the feeder thread answers
# echoes while the test's thread runs the main loop.
if(ZV_TESTS)
  find_package(Python3 COMPONENTS Interpreter QUIET)
  if(Python3_Interpreter_FOUND)
    set(ZV_SERVER_CONTEXT_PYTHON ${Python3_EXECUTABLE})
  else()
    set(ZV_SERVER_CONTEXT_PYTHON /usr/bin/python3)
  endif()
  zv_test(session_server_context_tests
    SOURCES ${ZV_SESSION_TEST_DIR}/server_context_test.cpp
    DEPS zv_session nlohmann_json::nlohmann_json TSAN)
  if(TARGET session_server_context_tests)
    target_compile_definitions(session_server_context_tests PRIVATE
      ZV_PYTHON="${ZV_SERVER_CONTEXT_PYTHON}" ZV_APPLIANCE="${ZV_ROOT}/testing/appliance/appliance.py")
  endif()
endif()
