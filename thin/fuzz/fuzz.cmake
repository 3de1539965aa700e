zv_fuzz(fuzz_thin_frame SOURCES ${CMAKE_CURRENT_LIST_DIR}/frame_fuzz.cpp DEPS zv_thin)
zv_fuzz(fuzz_thin_session SOURCES ${CMAKE_CURRENT_LIST_DIR}/session_fuzz.cpp DEPS zv_thin)
zv_fuzz(fuzz_thin_fields SOURCES ${CMAKE_CURRENT_LIST_DIR}/fields_fuzz.cpp DEPS zv_thin)
zv_fuzz(fuzz_thin_connection SOURCES ${CMAKE_CURRENT_LIST_DIR}/connection_fuzz.cpp DEPS zv_thin)
