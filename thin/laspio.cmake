# The socket event loop (laspio): loop, timers, connections, protocol
# handlers and streams. Depends on no thin protocol code, so it can stand
# alone.
set(ZV_LASPIO_DIR ${CMAKE_CURRENT_LIST_DIR}/laspio)
zv_library(zv_laspio
  SOURCES
    ${ZV_LASPIO_DIR}/Stream.cpp
    ${ZV_LASPIO_DIR}/Connection.cpp
    ${ZV_LASPIO_DIR}/SocketEventLoop.cpp
  DEPS zv_socket zv_config zv_util_core)

include(${ZV_LASPIO_DIR}/tests/tests.cmake OPTIONAL)
