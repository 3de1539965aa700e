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
