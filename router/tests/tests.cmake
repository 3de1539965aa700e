# Tests of zv_router: routers in one process and across two, linked over
# loopback TCP and TLS.
set(ZV_ROUTER_TEST_DIR ${CMAKE_CURRENT_LIST_DIR})
zv_test(router_protocol_tests
  SOURCES ${ZV_ROUTER_TEST_DIR}/protocol_test.cpp
  DEPS zv_router)
