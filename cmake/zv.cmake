# Project-wide helpers: zv_library, zv_test, zv_fuzz, zv_bench.

set(ZV_ROOT ${CMAKE_CURRENT_SOURCE_DIR})

add_library(zv_options INTERFACE)
target_include_directories(zv_options INTERFACE ${ZV_ROOT})
target_compile_options(zv_options INTERFACE -Wall -Wextra)
if(ZV_WERROR)
  target_compile_options(zv_options INTERFACE -Werror)
  # g++ 12 at -O3 warns of overlapping copies inside std::string's own
  # concatenation (a known false positive), so that check is off there.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    target_compile_options(zv_options INTERFACE -Wno-restrict)
  endif()
endif()
target_compile_definitions(zv_options INTERFACE _GNU_SOURCE)

if(ZV_SANITIZE)
  add_compile_options(-fsanitize=${ZV_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${ZV_SANITIZE})
endif()
if(ZV_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer -g -O1)
  add_link_options(-fsanitize=address,undefined)
endif()
if(ZV_SANITIZE OR ZV_FUZZ)
  # Hundreds of test binaries each carry their own copy of what they link:
  # without position independence they need no dynamic relocations for the
  # sanitizers' per-check data, and compressed debug sections keep every line
  # for the reports. Together they take about 40% off the build on disk.
  add_link_options(-no-pie -Wl,--compress-debug-sections=zlib)
endif()

# zv_library(NAME SOURCES ... [DEPS ...]) : a static library of one folder.
function(zv_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  target_link_libraries(${name} PUBLIC zv_options ${A_DEPS})
endfunction()

# zv_test(NAME SOURCES ... [DEPS ...] [TSAN] [SERIAL]) : a GoogleTest binary whose
# cases are registered with CTest. TSAN marks it for the ThreadSanitizer run;
# SERIAL keeps its cases from running beside other tests.
function(zv_test name)
  cmake_parse_arguments(A "TSAN;SERIAL" "" "SOURCES;DEPS" ${ARGN})
  if(NOT ZV_TESTS)
    return()
  endif()
  if(ZV_TSAN_ONLY AND NOT A_TSAN)
    return()
  endif()
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE zv_options ${A_DEPS} GTest::gtest GTest::gtest_main GTest::gmock)
  if(ZV_FUZZ)
    # The clang build compiles the tests too (warnings are errors there as
    # well) but runs them only in the g++ builds.
    return()
  endif()
  set(props "")
  if(A_SERIAL)
    set(props RUN_SERIAL TRUE)
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT 300 ${props}
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
endfunction()

# zv_fuzz(NAME SOURCES ... [DEPS ...] CORPUS dir) : a libFuzzer target. Under
# clang with ZV_FUZZ it links libFuzzer; otherwise a small main replays the
# corpus as an ordinary test.
function(zv_fuzz name)
  cmake_parse_arguments(A "" "CORPUS" "SOURCES;DEPS" ${ARGN})
  if(NOT A_CORPUS)
    set(A_CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/corpus/${name})
  endif()
  if(ZV_FUZZ)
    add_executable(${name} ${A_SOURCES})
    target_link_libraries(${name} PRIVATE zv_options ${A_DEPS})
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    set_property(GLOBAL APPEND PROPERTY ZV_FUZZ_TARGETS "$<TARGET_FILE:${name}> ${A_CORPUS}")
  elseif(ZV_TESTS AND NOT ZV_TSAN_ONLY)
    add_executable(${name}_replay ${A_SOURCES} ${ZV_ROOT}/cmake/fuzz_replay_main.cpp)
    target_link_libraries(${name}_replay PRIVATE zv_options ${A_DEPS})
    add_test(NAME fuzz_replay_${name} COMMAND ${name}_replay ${A_CORPUS})
  endif()
endfunction()

# zv_bench(NAME SOURCES ... [DEPS ...]) : a Google Benchmark binary.
function(zv_bench name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  if(NOT ZV_BENCH OR ZV_TSAN_ONLY)
    return()
  endif()
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE zv_options ${A_DEPS} benchmark::benchmark)
endfunction()
