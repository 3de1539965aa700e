zv_test(pinned_protocol_appliance_tests TSAN
  SOURCES protocol/tests/protocol_appliance_test.cpp
  DEPS zv_pinned_protocol zv_security zv_tls nlohmann_json::nlohmann_json)
if(TARGET pinned_protocol_appliance_tests)
  target_compile_definitions(pinned_protocol_appliance_tests PRIVATE
    ZV_PYTHON="$<IF:$<BOOL:${Python3_EXECUTABLE}>,${Python3_EXECUTABLE},/usr/bin/python3>"
    ZV_APPLIANCE="${ZV_ROOT}/testing/appliance/appliance.py")
endif()

zv_test(pinned_protocol_tests TSAN
  SOURCES protocol/tests/client_handler_test.cpp
  DEPS zv_pinned_protocol)

zv_test(pinned_upgrade_thread_tests TSAN
  SOURCES protocol/tests/upgrade_thread_test.cpp
  DEPS zv_pinned_protocol zv_security zv_tls nlohmann_json::nlohmann_json)
if(TARGET pinned_upgrade_thread_tests)
  add_dependencies(pinned_upgrade_thread_tests script_signtool)
  target_compile_definitions(pinned_upgrade_thread_tests PRIVATE
    ZV_SIGNTOOL="$<TARGET_FILE:script_signtool>"
    ZV_PYTHON="$<IF:$<BOOL:${Python3_EXECUTABLE}>,${Python3_EXECUTABLE},/usr/bin/python3>"
    ZV_APPLIANCE="${ZV_ROOT}/testing/appliance/appliance.py")
endif()
