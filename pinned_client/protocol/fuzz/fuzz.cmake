zv_fuzz(fuzz_pinned_session
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/pinned_session_fuzz.cpp
  DEPS zv_pinned_protocol
  CORPUS ${CMAKE_CURRENT_LIST_DIR}/corpus/fuzz_pinned_session)
zv_fuzz(fuzz_upgrade_first_line
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/upgrade_first_line_fuzz.cpp
  DEPS zv_pinned_protocol
  CORPUS ${CMAKE_CURRENT_LIST_DIR}/corpus/fuzz_upgrade_first_line)

zv_fuzz(fuzz_passive_request
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/passive_request_fuzz.cpp
  DEPS zv_pinned_protocol
  CORPUS ${CMAKE_CURRENT_LIST_DIR}/corpus/fuzz_passive_request)
