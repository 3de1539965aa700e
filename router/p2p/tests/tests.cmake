# Tests of zv_router_p2p: two links in one process over loopback.
set(ZV_P2P_TEST_DIR ${CMAKE_CURRENT_LIST_DIR})
zv_test(router_p2p_ice_tests
  SOURCES ${ZV_P2P_TEST_DIR}/ice_info_test.cpp ${ZV_P2P_TEST_DIR}/ice_link_test.cpp
    ${ZV_P2P_TEST_DIR}/ice_connector_test.cpp ${ZV_P2P_TEST_DIR}/glib_log_test.cpp ${ZV_P2P_TEST_DIR}/tsan_glib.cpp
  DEPS zv_router_p2p zv_nice_linked TSAN)
zv_test(router_p2p_link_tests
  SOURCES ${ZV_P2P_TEST_DIR}/handshake_test.cpp
  DEPS zv_router_p2p zv_nice_linked TSAN)
zv_test(router_p2p_direct_tests
  SOURCES ${ZV_P2P_TEST_DIR}/direct_test.cpp
  DEPS zv_router_p2p zv_nice_linked TSAN)
zv_test(router_p2p_manager_tests
  SOURCES ${ZV_P2P_TEST_DIR}/manager_test.cpp
  DEPS zv_router_p2p zv_nice_linked TSAN)
zv_test(router_p2p_bridge_tests
  SOURCES ${ZV_P2P_TEST_DIR}/bridge_test.cpp
  DEPS zv_router_p2p zv_nice_linked)
