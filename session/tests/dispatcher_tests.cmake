# Tests of the message dispatcher.
set(ZV_DSP_TEST_DIR ${CMAKE_CURRENT_LIST_DIR})
zv_test(dispatcher_tests
  SOURCES ${ZV_DSP_TEST_DIR}/dispatched_message_test.cpp ${ZV_DSP_TEST_DIR}/matching_test.cpp
  DEPS zv_session)
zv_test(dispatcher_thread_tests
  SOURCES ${ZV_DSP_TEST_DIR}/feeder_test.cpp ${ZV_DSP_TEST_DIR}/processor_test.cpp
  DEPS zv_session TSAN)
