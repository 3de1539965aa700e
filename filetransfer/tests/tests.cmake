# The engine over one in-process router; the engine of a cluster logged into
# the test appliance.
set(ZV_FT_TEST_DIR ${CMAKE_CURRENT_LIST_DIR})
zv_test(filetransfer_tests
  SOURCES ${ZV_FT_TEST_DIR}/engine_test.cpp ${ZV_FT_TEST_DIR}/requests_test.cpp ${ZV_FT_TEST_DIR}/remote_test.cpp
    ${ZV_FT_TEST_DIR}/transfer_test.cpp ${ZV_FT_TEST_DIR}/listing_delete_test.cpp
    ${ZV_FT_TEST_DIR}/relay_test.cpp
  DEPS zv_filetransfer TSAN)
zv_test(filetransfer_service_tests
  SOURCES ${ZV_FT_TEST_DIR}/service_test.cpp ${ZV_FT_TEST_DIR}/formatter_test.cpp ${ZV_FT_TEST_DIR}/operation_test.cpp
  DEPS zv_filetransfer TSAN)
if(TARGET filetransfer_tests)
  target_compile_definitions(filetransfer_tests PRIVATE
    ZV_FT_GOLDEN="${ZV_ROOT}/testing/appliance/golden/filetransfer.txt")
endif()

if(ZV_TESTS AND NOT ZV_TSAN_ONLY)
  find_package(Python3 COMPONENTS Interpreter QUIET)
  if(Python3_Interpreter_FOUND)
    set(ZV_FT_PYTHON ${Python3_EXECUTABLE})
  else()
    set(ZV_FT_PYTHON /usr/bin/python3)
  endif()
  zv_test(filetransfer_appliance_tests
    SOURCES ${ZV_FT_TEST_DIR}/appliance_test.cpp ${ZV_FT_TEST_DIR}/golden_test.cpp ${ZV_FT_TEST_DIR}/linked_test.cpp
    ${ZV_FT_TEST_DIR}/relay_appliance_test.cpp ${ZV_FT_TEST_DIR}/relay_linked_test.cpp
    ${ZV_FT_TEST_DIR}/service_appliance_test.cpp
    DEPS zv_filetransfer)
  if(TARGET filetransfer_appliance_tests)
    target_compile_definitions(filetransfer_appliance_tests PRIVATE
      ZV_PYTHON="${ZV_FT_PYTHON}" ZV_APPLIANCE="${ZV_ROOT}/testing/appliance/appliance.py"
      ZV_FT_GOLDEN="${ZV_ROOT}/testing/appliance/golden/filetransfer.txt")
  endif()
endif()
