# The crash tests: a program that crashes, and the test binary that runs it.
if(ZV_TESTS AND NOT ZV_FUZZ AND NOT ZV_TSAN_ONLY)
  set(zv_crash_tests_dir ${CMAKE_CURRENT_LIST_DIR})
  add_executable(crash_victim ${zv_crash_tests_dir}/crash_victim.cpp)
  target_link_libraries(crash_victim PRIVATE zv_options zv_crash)
  zv_test(crash_tests
    SOURCES
      ${zv_crash_tests_dir}/crash_test_util.cpp
      ${zv_crash_tests_dir}/minidump_test.cpp
      ${zv_crash_tests_dir}/upload_test.cpp
      ${zv_crash_tests_dir}/crash_dump_test.cpp
    DEPS zv_crash OpenSSL::SSL)
  add_dependencies(crash_tests crash_victim)
endif()
