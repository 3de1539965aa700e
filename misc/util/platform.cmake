# Platform utilities: environment, paths, files, directories, command
# execution and desktop integration (library zv_util_platform).
list(APPEND ZV_PLATFORM_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/UserInfo.cpp
  ${CMAKE_CURRENT_LIST_DIR}/FilePerms.cpp
  ${CMAKE_CURRENT_LIST_DIR}/file_functions.cpp
  ${CMAKE_CURRENT_LIST_DIR}/CPath.cpp
  ${CMAKE_CURRENT_LIST_DIR}/CDir.cpp
  ${CMAKE_CURRENT_LIST_DIR}/CFile.cpp
  ${CMAKE_CURRENT_LIST_DIR}/PlatformFactory.cpp
  ${CMAKE_CURRENT_LIST_DIR}/CCmdLineArgs.cpp
  ${CMAKE_CURRENT_LIST_DIR}/CEnvironment.cpp
  ${CMAKE_CURRENT_LIST_DIR}/platform_parsers.cpp
  ${CMAKE_CURRENT_LIST_DIR}/shexec.cpp
  ${CMAKE_CURRENT_LIST_DIR}/xdg.cpp
)

# The bundled desktop scripts, packed at build time and embedded.
set(ZV_XDG_FILES xdg-mime)
set(ZV_XDG_DEPENDS "")
foreach(f IN LISTS ZV_XDG_FILES)
  list(APPEND ZV_XDG_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/xdg/${f})
endforeach()
add_custom_command(
  OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/xdg_bundle.cpp
  COMMAND ${CMAKE_COMMAND} -DDIR=${CMAKE_CURRENT_LIST_DIR}/xdg "-DFILES=${ZV_XDG_FILES}"
          -DARCHIVE=${CMAKE_CURRENT_BINARY_DIR}/xdg_bundle.tar.bz2
          -DOUTPUT=${CMAKE_CURRENT_BINARY_DIR}/xdg_bundle.cpp
          -P ${CMAKE_CURRENT_LIST_DIR}/xdg/embed.cmake
  DEPENDS ${ZV_XDG_DEPENDS} ${CMAKE_CURRENT_LIST_DIR}/xdg/embed.cmake
  COMMENT "Packing the bundled desktop scripts"
  VERBATIM)
list(APPEND ZV_PLATFORM_SOURCES ${CMAKE_CURRENT_BINARY_DIR}/xdg_bundle.cpp)

# Build version text of CEnvironment::GetBuildVersion.
set(ZV_BUILD_NUMBER "0" CACHE STRING "Build number in the version text")
set(zv_build_hash "unknown")
find_program(ZV_GIT git)
if(ZV_GIT)
  execute_process(COMMAND ${ZV_GIT} -C ${CMAKE_SOURCE_DIR} rev-parse --short HEAD
    OUTPUT_VARIABLE zv_git_hash OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE zv_git_rc)
  if(zv_git_rc EQUAL 0 AND zv_git_hash)
    set(zv_build_hash ${zv_git_hash})
  endif()
endif()
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/CEnvironment.cpp PROPERTIES COMPILE_DEFINITIONS
  "ZV_VERSION_TEXT=\"${PROJECT_VERSION}\";ZV_BUILD_NUMBER=\"${ZV_BUILD_NUMBER}\";ZV_BUILD_HASH=\"${zv_build_hash}\"")

function(zv_util_platform_tests)
  set(dir ${CMAKE_CURRENT_SOURCE_DIR})
  zv_test(util_platform_tests SOURCES
    ${dir}/tests/platform_paths_test.cpp
    ${dir}/tests/platform_files_test.cpp
    ${dir}/tests/platform_env_test.cpp
    ${dir}/tests/platform_shexec_test.cpp
    ${dir}/tests/platform_xdg_test.cpp
    ${dir}/tests/process_temp_dir_test.cpp
    DEPS zv_util_platform)
  if(TARGET util_platform_tests)
    # The description is computed once per process: each case runs a fresh one.
    add_executable(util_os_description_probe ${dir}/tests/os_description_probe.cpp)
    target_link_libraries(util_os_description_probe PRIVATE zv_util_platform)
    add_dependencies(util_platform_tests util_os_description_probe)
    target_compile_definitions(util_platform_tests PRIVATE
      ZV_OS_DESCRIPTION_PROBE="$<TARGET_FILE:util_os_description_probe>")
  endif()
  zv_test(util_platform_tsan_tests SOURCES ${dir}/tests/platform_env_tsan_test.cpp DEPS zv_util_platform TSAN)
  zv_fuzz(fuzz_platform_parsers SOURCES ${dir}/fuzz/platform_parsers_fuzz.cpp DEPS zv_util_platform)
endfunction()
