# Runtime core: locks, clocks, threads, thread pool, single-instance lock,
# calendar values, GUIDs and the static initialisation order.
list(APPEND ZV_CORE_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/CMutex.cpp
  ${CMAKE_CURRENT_LIST_DIR}/CRWMutex.cpp
  ${CMAKE_CURRENT_LIST_DIR}/CConditionVariable.cpp
  ${CMAKE_CURRENT_LIST_DIR}/clocks.cpp
  ${CMAKE_CURRENT_LIST_DIR}/AThread.cpp
  ${CMAKE_CURRENT_LIST_DIR}/CDateTime.cpp
  ${CMAKE_CURRENT_LIST_DIR}/CGuid.cpp
  ${CMAKE_CURRENT_LIST_DIR}/CThreadPool.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ASingletonApp.cpp
)

function(zv_util_core_tests)
  set(dir ${CMAKE_CURRENT_SOURCE_DIR}/tests)
  zv_test(util_core_locks_tests SOURCES ${dir}/core_locks_test.cpp DEPS zv_util_core TSAN)
  zv_test(util_core_threads_tests SOURCES ${dir}/core_threads_test.cpp DEPS zv_util_core TSAN)
  zv_test(util_core_values_tests SOURCES ${dir}/core_values_test.cpp DEPS zv_util_core)
  # Forks processes: kept out of the thread sanitizer run.
  zv_test(util_core_singleton_tests SOURCES ${dir}/core_singleton_test.cpp DEPS zv_util_core)
  zv_fuzz(fuzz_core_identifiers SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/core_identifiers_fuzz.cpp DEPS zv_util_core)
endfunction()
