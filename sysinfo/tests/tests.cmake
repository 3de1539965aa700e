# Tests of the system-information service and its content.
set(ZV_SI_TEST_DIR ${CMAKE_CURRENT_LIST_DIR})
zv_test(sysinfo_tree_tests
  SOURCES ${ZV_SI_TEST_DIR}/tree_test.cpp
  DEPS zv_sysinfo)
zv_test(sysinfo_service_tests
  SOURCES ${ZV_SI_TEST_DIR}/manager_test.cpp
  DEPS zv_sysinfo TSAN)
zv_test(sysinfo_content_tests
  SOURCES ${ZV_SI_TEST_DIR}/content_test.cpp
  DEPS zv_sysinfo TSAN)
zv_test(sysinfo_catalogue_tests
  SOURCES ${ZV_SI_TEST_DIR}/catalogue_test.cpp
  DEPS zv_sysinfo)
zv_test(sysinfo_process_tests
  SOURCES ${ZV_SI_TEST_DIR}/process_test.cpp
  DEPS zv_sysinfo TSAN)
if(TARGET sysinfo_process_tests)
  add_executable(sysinfo_end_process_child ${ZV_SI_TEST_DIR}/end_process_child.cpp)
  target_link_libraries(sysinfo_end_process_child PRIVATE zv_sysinfo)
  add_dependencies(sysinfo_process_tests sysinfo_end_process_child)
  target_compile_definitions(sysinfo_process_tests PRIVATE
    ZV_END_PROCESS_CHILD="$<TARGET_FILE:sysinfo_end_process_child>")
endif()

# The service against the test appliance's representative.
if(ZV_TESTS AND NOT ZV_TSAN_ONLY)
  find_package(Python3 COMPONENTS Interpreter QUIET)
  if(Python3_Interpreter_FOUND)
    set(ZV_SI_PYTHON ${Python3_EXECUTABLE})
  else()
    set(ZV_SI_PYTHON /usr/bin/python3)
  endif()
  zv_test(sysinfo_appliance_tests
    SOURCES ${ZV_SI_TEST_DIR}/appliance_test.cpp
    DEPS zv_sysinfo nlohmann_json::nlohmann_json)
  if(TARGET sysinfo_appliance_tests)
    target_compile_definitions(sysinfo_appliance_tests PRIVATE
      ZV_PYTHON="${ZV_SI_PYTHON}" ZV_APPLIANCE="${ZV_ROOT}/testing/appliance/appliance.py")
  endif()
endif()
