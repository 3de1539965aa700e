# The loop runs on a thread of its own while the tests post to it.
zv_test(laspio_tests TSAN
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/stream_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/loop_test.cpp
  DEPS zv_laspio zv_tls)
