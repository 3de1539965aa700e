# Fuzz targets of zv_router, each fed every way of cutting its input into reads.
set(ZV_ROUTER_FUZZ_DIR ${CMAKE_CURRENT_LIST_DIR})
zv_fuzz(fuzz_router_frames SOURCES ${ZV_ROUTER_FUZZ_DIR}/frame_reader_fuzz.cpp DEPS zv_router
  CORPUS ${ZV_ROUTER_FUZZ_DIR}/corpus/fuzz_router_frames)
zv_fuzz(fuzz_router_link SOURCES ${ZV_ROUTER_FUZZ_DIR}/link_fuzz.cpp DEPS zv_router
  CORPUS ${ZV_ROUTER_FUZZ_DIR}/corpus/fuzz_router_link)
zv_fuzz(fuzz_router_stream SOURCES ${ZV_ROUTER_FUZZ_DIR}/stream_fuzz.cpp DEPS zv_router
  CORPUS ${ZV_ROUTER_FUZZ_DIR}/corpus/fuzz_router_stream)
zv_fuzz(fuzz_router_payload_log SOURCES ${ZV_ROUTER_FUZZ_DIR}/payload_log_fuzz.cpp DEPS zv_router
  CORPUS ${ZV_ROUTER_FUZZ_DIR}/corpus/fuzz_router_payload_log)
