# Fuzz target of the dispatcher: the mailbox payload as the feeder reads it.
set(ZV_DSP_FUZZ_DIR ${CMAKE_CURRENT_LIST_DIR})
zv_fuzz(fuzz_dispatched_payload SOURCES ${ZV_DSP_FUZZ_DIR}/dispatched_payload_fuzz.cpp DEPS zv_session
  CORPUS ${ZV_DSP_FUZZ_DIR}/corpus/fuzz_dispatched_payload)
