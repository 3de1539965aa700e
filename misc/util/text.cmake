# Text and codec helpers of the runtime core.
list(APPEND ZV_CORE_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/escaped_map.cpp
  ${CMAKE_CURRENT_LIST_DIR}/secret_text.cpp
  ${CMAKE_CURRENT_LIST_DIR}/compressed_string.cpp
  ${CMAKE_CURRENT_LIST_DIR}/md5.cpp
  ${CMAKE_CURRENT_LIST_DIR}/string_utils.cpp
  ${CMAKE_CURRENT_LIST_DIR}/wide_text.cpp
  ${CMAKE_CURRENT_LIST_DIR}/stack_trace.cpp
  ${CMAKE_CURRENT_LIST_DIR}/escape_kernels_sse2.cpp
  ${CMAKE_CURRENT_LIST_DIR}/escape_kernels_avx2.cpp
)
# Only this file is built for AVX2; it runs only where the processor has it.
if(CMAKE_SYSTEM_PROCESSOR MATCHES "x86_64|AMD64|amd64")
  set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/escape_kernels_avx2.cpp PROPERTIES COMPILE_OPTIONS -mavx2)
endif()

function(zv_util_text_tests)
  set(dir ${CMAKE_CURRENT_SOURCE_DIR})
  zv_test(util_text_tests SOURCES
    ${dir}/tests/escaped_map_test.cpp
    ${dir}/tests/compressed_string_test.cpp
    ${dir}/tests/string_utils_test.cpp
    ${dir}/tests/md5_wide_trace_test.cpp
    DEPS zv_util_core)
  zv_fuzz(fuzz_escaped_map SOURCES ${dir}/fuzz/escaped_map_fuzz.cpp DEPS zv_util_core)
  zv_fuzz(fuzz_escaped_list SOURCES ${dir}/fuzz/escaped_list_fuzz.cpp DEPS zv_util_core)
  zv_fuzz(fuzz_compressed_string SOURCES ${dir}/fuzz/compressed_string_fuzz.cpp DEPS zv_util_core)
  # A dropped case-changed copy must not compile quietly.
  if(ZV_TESTS AND NOT ZV_FUZZ AND NOT ZV_TSAN_ONLY)
    add_test(NAME StringUtils.DroppedCopyIsDiagnosed
      COMMAND ${CMAKE_CXX_COMPILER} -std=c++20 -fsyntax-only -I${ZV_ROOT}
              ${dir}/tests/compile/discarded_case_copy.cpp)
    set_tests_properties(StringUtils.DroppedCopyIsDiagnosed PROPERTIES
      PASS_REGULAR_EXPRESSION "ignoring return value[^\n]*nodiscard")
  endif()
endfunction()
