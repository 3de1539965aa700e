# The VT102 terminal emulator: a screen model of what the shell shows, read
# back by the command filter. Joins zv_remote_shell (whatever else it holds).
target_sources(zv_remote_shell PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/emulator/HistoryScroll.cpp
  ${CMAKE_CURRENT_LIST_DIR}/emulator/TEScreen.cpp
  ${CMAKE_CURRENT_LIST_DIR}/emulator/TEmuVt102.cpp)

zv_test(remote_shell_emulator_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/emulator/tests/vt102_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/emulator/tests/vt102_session_test.cpp
  DEPS zv_remote_shell)
if(TARGET remote_shell_emulator_tests)
  target_compile_definitions(remote_shell_emulator_tests PRIVATE
    ZV_EMULATOR_TEST_DATA="${CMAKE_CURRENT_LIST_DIR}/emulator/tests/data")
endif()

zv_fuzz(fuzz_vt102 SOURCES ${CMAKE_CURRENT_LIST_DIR}/emulator/fuzz/vt102_fuzz.cpp DEPS zv_remote_shell
  CORPUS ${CMAKE_CURRENT_LIST_DIR}/emulator/fuzz/corpus/fuzz_vt102)
