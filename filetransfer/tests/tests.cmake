# The engine over one in-process router; the engine of a cluster logged into
# the test appliance.
set(ZV_FT_TEST_DIR ${CMAKE_CURRENT_LIST_DIR})
zv_test(filetransfer_tests
  SOURCES ${ZV_FT_TEST_DIR}/engine_test.cpp ${ZV_FT_TEST_DIR}/requests_test.cpp
  DEPS zv_filetransfer TSAN)
