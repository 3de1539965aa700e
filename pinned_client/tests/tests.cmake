zv_test(pinned_archivers_tests
  SOURCES tests/archivers_test.cpp tests/record_limits_test.cpp
  DEPS zv_pinned_archivers)

zv_test(pinned_client_tests
  SOURCES tests/settings_test.cpp tests/stats_test.cpp
  DEPS zv_pinned_client)

zv_test(pinned_appliance_keys_tests
  SOURCES tests/appliance_keys_test.cpp
  DEPS zv_pinned_archivers nlohmann_json::nlohmann_json)
if(TARGET pinned_appliance_keys_tests)
  find_program(ZV_PINNED_PYTHON NAMES python3 REQUIRED)
  target_compile_definitions(pinned_appliance_keys_tests PRIVATE
    ZV_PYTHON="${ZV_PINNED_PYTHON}" ZV_APPLIANCE_DIR="${ZV_ROOT}/testing/appliance")
endif()

zv_test(pinned_endpoint_job_tests
  SOURCES tests/endpoint_job_test.cpp
  DEPS zv_pinned_client
  TSAN)
if(TARGET pinned_endpoint_job_tests)
  target_compile_definitions(pinned_endpoint_job_tests PRIVATE
    ZV_JOB_RUNNER_STANDIN="${CMAKE_CURRENT_SOURCE_DIR}/tests/data/job_runner_standin.py")
endif()

zv_test(pinned_service_tests
  SOURCES tests/service_test.cpp
  DEPS zv_pinned_client zv_security
  TSAN)

zv_test(pinned_host_tests
  SOURCES tests/host_test.cpp
  DEPS zv_pinned_client
  TSAN)

# Real pinned processes of one installation.
if(ZV_TESTS AND NOT ZV_TSAN_ONLY)
  find_package(Python3 COMPONENTS Interpreter QUIET)
  set(ZV_PINNED_PROC_PYTHON /usr/bin/python3)
  if(Python3_Interpreter_FOUND)
    set(ZV_PINNED_PROC_PYTHON ${Python3_EXECUTABLE})
  endif()
  zv_test(pinned_cluster_srv_tests SOURCES tests/cluster_srv_test.cpp DEPS zv_pinned_client zv_tls SERIAL)
  if(TARGET pinned_cluster_srv_tests)
    target_compile_definitions(pinned_cluster_srv_tests PRIVATE
      ZV_PYTHON="${ZV_PINNED_PROC_PYTHON}" ZV_APPLIANCE="${ZV_ROOT}/testing/appliance/appliance.py")
  endif()
  zv_test(pinned_process_tests SOURCES tests/process_test.cpp DEPS zv_site zv_config zv_tls zv_util_core
    nlohmann_json::nlohmann_json SERIAL)
  if(TARGET pinned_process_tests)
    add_dependencies(pinned_process_tests zvclient)
    target_compile_definitions(pinned_process_tests PRIVATE ZV_APP_BINARY="$<TARGET_FILE:zvclient>"
      ZV_SITE_TEST_KEYS="${ZV_ROOT}/config/site/keys"
      ZV_PYTHON="${ZV_PINNED_PROC_PYTHON}" ZV_APPLIANCE="${ZV_ROOT}/testing/appliance/appliance.py")
  endif()
  zv_test(pinned_service_process_tests SOURCES tests/service_process_test.cpp
    DEPS zv_site zv_config zv_tls zv_util_platform zv_util_core nlohmann_json::nlohmann_json SERIAL)
  if(TARGET pinned_service_process_tests)
    add_dependencies(pinned_service_process_tests zvclient script_signtool)
    target_compile_definitions(pinned_service_process_tests PRIVATE ZV_APP_BINARY="$<TARGET_FILE:zvclient>"
      ZV_SITE_TEST_KEYS="${ZV_ROOT}/config/site/keys"
      ZV_PYTHON="${ZV_PINNED_PROC_PYTHON}" ZV_APPLIANCE="${ZV_ROOT}/testing/appliance/appliance.py")
  endif()
endif()

zv_test(pinned_logic_tests
  SOURCES tests/logic_test.cpp
  DEPS zv_pinned_client zv_security
  TSAN)
