# Fuzz targets of zv_session's gateway share.
set(ZV_SESSION_FUZZ_DIR ${CMAKE_CURRENT_LIST_DIR})
zv_fuzz(fuzz_session_handshake_lines SOURCES ${ZV_SESSION_FUZZ_DIR}/handshake_lines_fuzz.cpp DEPS zv_session
  CORPUS ${ZV_SESSION_FUZZ_DIR}/corpus/fuzz_session_handshake_lines)
zv_fuzz(fuzz_session_start_info SOURCES ${ZV_SESSION_FUZZ_DIR}/start_info_fuzz.cpp DEPS zv_session
  CORPUS ${ZV_SESSION_FUZZ_DIR}/corpus/fuzz_session_start_info)
