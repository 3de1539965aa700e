# Fuzz target of zv_remote_shell: the stream decoder fed every cut of its input.
set(ZV_REMOTE_SHELL_FUZZ_DIR ${CMAKE_CURRENT_LIST_DIR})
zv_fuzz(fuzz_remote_shell_decoder SOURCES ${ZV_REMOTE_SHELL_FUZZ_DIR}/decoder_fuzz.cpp DEPS zv_remote_shell
  CORPUS ${ZV_REMOTE_SHELL_FUZZ_DIR}/corpus/fuzz_remote_shell_decoder)
zv_fuzz(fuzz_shell_filter SOURCES ${ZV_REMOTE_SHELL_FUZZ_DIR}/shell_filter_fuzz.cpp DEPS zv_remote_shell
  CORPUS ${ZV_REMOTE_SHELL_FUZZ_DIR}/corpus/fuzz_shell_filter)
zv_fuzz(fuzz_shell_hub_input SOURCES ${ZV_REMOTE_SHELL_FUZZ_DIR}/shell_hub_input_fuzz.cpp DEPS zv_remote_shell
  CORPUS ${ZV_REMOTE_SHELL_FUZZ_DIR}/corpus/fuzz_shell_hub_input)
zv_fuzz(fuzz_shell_handshake SOURCES ${ZV_REMOTE_SHELL_FUZZ_DIR}/shell_handshake_fuzz.cpp DEPS zv_remote_shell
  CORPUS ${ZV_REMOTE_SHELL_FUZZ_DIR}/corpus/fuzz_shell_handshake)
