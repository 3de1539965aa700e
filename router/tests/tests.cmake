# Tests of zv_router: routers in one process and across two, linked over
# loopback TCP and TLS.
set(ZV_ROUTER_TEST_DIR ${CMAKE_CURRENT_LIST_DIR})
zv_test(router_protocol_tests
  SOURCES ${ZV_ROUTER_TEST_DIR}/protocol_test.cpp
  DEPS zv_router)
zv_test(router_tests
  SOURCES ${ZV_ROUTER_TEST_DIR}/router_core_test.cpp ${ZV_ROUTER_TEST_DIR}/router_link_test.cpp
  DEPS zv_router TSAN)
