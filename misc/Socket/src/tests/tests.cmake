# Tests of zv_socket: loopback sockets only; anything else runs inside a
# network namespace the test makes itself.
set(ZV_SOCKET_TEST_DIR ${CMAKE_CURRENT_LIST_DIR})
zv_test(socket_address_tests
  SOURCES ${ZV_SOCKET_TEST_DIR}/net_address_test.cpp ${ZV_SOCKET_TEST_DIR}/network_interface_test.cpp
          ${ZV_SOCKET_TEST_DIR}/service_name_test.cpp
  DEPS zv_socket)
zv_test(socket_tests
  SOURCES ${ZV_SOCKET_TEST_DIR}/tcp_socket_test.cpp ${ZV_SOCKET_TEST_DIR}/msg_framing_test.cpp
          ${ZV_SOCKET_TEST_DIR}/waiter_test.cpp ${ZV_SOCKET_TEST_DIR}/listen_test.cpp
          ${ZV_SOCKET_TEST_DIR}/udp_pair_test.cpp
  DEPS zv_socket TSAN)
zv_test(socket_netns_tests
  SOURCES ${ZV_SOCKET_TEST_DIR}/netns_test.cpp
  DEPS zv_socket)
