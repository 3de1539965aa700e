# The cluster's records on their own, and the cluster against the test
# appliance run as three nodes.
set(ZV_CLUSTER_TEST_DIR ${CMAKE_CURRENT_LIST_DIR})
zv_test(router_cluster_records_tests
  SOURCES ${ZV_CLUSTER_TEST_DIR}/cluster_records_test.cpp
  DEPS zv_router_cluster TSAN)

if(ZV_TESTS AND NOT ZV_TSAN_ONLY)
  find_package(Python3 COMPONENTS Interpreter QUIET)
  if(Python3_Interpreter_FOUND)
    set(ZV_CLUSTER_PYTHON ${Python3_EXECUTABLE})
  else()
    set(ZV_CLUSTER_PYTHON /usr/bin/python3)
  endif()
  zv_test(router_cluster_appliance_tests
    SOURCES ${ZV_CLUSTER_TEST_DIR}/cluster_appliance_test.cpp ${ZV_CLUSTER_TEST_DIR}/cluster_srv_test.cpp
    DEPS zv_router_cluster)
  if(TARGET router_cluster_appliance_tests)
    target_compile_definitions(router_cluster_appliance_tests PRIVATE
      ZV_PYTHON="${ZV_CLUSTER_PYTHON}" ZV_APPLIANCE="${ZV_ROOT}/testing/appliance/appliance.py")
  endif()
endif()
