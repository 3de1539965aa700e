# Tests of zv_router: routers in one process and across two, linked over
# loopback TCP and TLS.
set(ZV_ROUTER_TEST_DIR ${CMAKE_CURRENT_LIST_DIR})
zv_test(router_protocol_tests
  SOURCES ${ZV_ROUTER_TEST_DIR}/protocol_test.cpp
  DEPS zv_router)
zv_test(router_payload_log_tests
  SOURCES ${ZV_ROUTER_TEST_DIR}/payload_log_test.cpp
  DEPS zv_router TSAN)
zv_test(router_tests
  SOURCES ${ZV_ROUTER_TEST_DIR}/router_core_test.cpp ${ZV_ROUTER_TEST_DIR}/router_link_test.cpp
  DEPS zv_router TSAN)
if(ZV_TESTS AND NOT ZV_TSAN_ONLY)
  add_executable(router_peer_process ${ZV_ROUTER_TEST_DIR}/router_peer_main.cpp)
  target_link_libraries(router_peer_process PRIVATE zv_options zv_router)
  zv_test(router_process_tests
    SOURCES ${ZV_ROUTER_TEST_DIR}/router_process_test.cpp
    DEPS zv_router)
  target_compile_definitions(router_process_tests PRIVATE ROUTER_PEER_BIN="$<TARGET_FILE:router_peer_process>")
  add_dependencies(router_process_tests router_peer_process)
endif()
zv_test(router_stream_tests
  SOURCES ${ZV_ROUTER_TEST_DIR}/stream_test.cpp
  DEPS zv_router TSAN)
zv_test(router_marker_tests
  SOURCES ${ZV_ROUTER_TEST_DIR}/route_marker_test.cpp
  DEPS zv_router TSAN)
zv_test(router_zlib_stream_tests
  SOURCES ${ZV_ROUTER_TEST_DIR}/zlib_stream_test.cpp
  DEPS zv_router TSAN)
zv_test(router_faults_tests
  SOURCES ${ZV_ROUTER_TEST_DIR}/router_faults_test.cpp
  DEPS zv_router TSAN)
