# Tests of zv_remote_shell: the codec and catalogue, real shells on a
# pseudo-terminal, and viewers on an in-process router's streams.
set(ZV_REMOTE_SHELL_TEST_DIR ${CMAKE_CURRENT_LIST_DIR})
zv_test(remote_shell_codec_tests
  SOURCES ${ZV_REMOTE_SHELL_TEST_DIR}/codec_test.cpp ${ZV_REMOTE_SHELL_TEST_DIR}/catalogue_test.cpp
  DEPS zv_remote_shell)
zv_test(remote_shell_process_tests
  SOURCES ${ZV_REMOTE_SHELL_TEST_DIR}/process_test.cpp
  DEPS zv_remote_shell TSAN)
zv_test(remote_shell_channel_tests
  SOURCES ${ZV_REMOTE_SHELL_TEST_DIR}/channel_test.cpp
  DEPS zv_remote_shell TSAN)
zv_test(remote_shell_filter_tests
  SOURCES ${ZV_REMOTE_SHELL_TEST_DIR}/filter_test.cpp
  DEPS zv_remote_shell TSAN)
if(TARGET remote_shell_filter_tests)
  target_compile_definitions(remote_shell_filter_tests PRIVATE
    ZV_EMULATOR_TEST_DATA="${CMAKE_CURRENT_LIST_DIR}/../emulator/tests/data")
endif()
zv_test(remote_shell_recorder_tests
  SOURCES ${ZV_REMOTE_SHELL_TEST_DIR}/recorder_test.cpp
  DEPS zv_remote_shell TSAN)
if(ZV_TESTS AND NOT ZV_TSAN_ONLY)
  find_package(Python3 COMPONENTS Interpreter QUIET)
  set(ZV_SHELL_PYTHON /usr/bin/python3)
  if(Python3_Interpreter_FOUND)
    set(ZV_SHELL_PYTHON ${Python3_EXECUTABLE})
  endif()
  zv_test(remote_shell_recorder_appliance_tests
    SOURCES ${ZV_REMOTE_SHELL_TEST_DIR}/recorder_appliance_test.cpp
    DEPS zv_remote_shell zv_router_cluster)
  if(TARGET remote_shell_recorder_appliance_tests)
    target_compile_definitions(remote_shell_recorder_appliance_tests PRIVATE
      ZV_PYTHON="${ZV_SHELL_PYTHON}" ZV_APPLIANCE="${ZV_ROOT}/testing/appliance/appliance.py")
  endif()
endif()
zv_test(remote_shell_hub_tests
  SOURCES ${ZV_REMOTE_SHELL_TEST_DIR}/hub_test.cpp
  DEPS zv_remote_shell TSAN)
zv_test(remote_shell_server_tests
  SOURCES ${ZV_REMOTE_SHELL_TEST_DIR}/server_test.cpp
  DEPS zv_remote_shell TSAN)
