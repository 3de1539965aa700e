# Fuzz targets of zv_filetransfer.
set(ZV_FT_FUZZ_DIR ${CMAKE_CURRENT_LIST_DIR})
zv_fuzz(fuzz_ft_request SOURCES ${ZV_FT_FUZZ_DIR}/request_fuzz.cpp DEPS zv_filetransfer
  CORPUS ${ZV_FT_FUZZ_DIR}/corpus/fuzz_ft_request)
zv_fuzz(fuzz_ft_path_policy SOURCES ${ZV_FT_FUZZ_DIR}/path_policy_fuzz.cpp DEPS zv_filetransfer
  CORPUS ${ZV_FT_FUZZ_DIR}/corpus/fuzz_ft_path_policy)
zv_fuzz(fuzz_ft_remote_answers SOURCES ${ZV_FT_FUZZ_DIR}/remote_answers_fuzz.cpp DEPS zv_filetransfer
  CORPUS ${ZV_FT_FUZZ_DIR}/corpus/fuzz_ft_remote_answers)
zv_fuzz(fuzz_ft_receiver SOURCES ${ZV_FT_FUZZ_DIR}/receiver_fuzz.cpp DEPS zv_filetransfer
  CORPUS ${ZV_FT_FUZZ_DIR}/corpus/fuzz_ft_receiver)
zv_fuzz(fuzz_ft_listing_answer SOURCES ${ZV_FT_FUZZ_DIR}/listing_answer_fuzz.cpp DEPS zv_filetransfer
  CORPUS ${ZV_FT_FUZZ_DIR}/corpus/fuzz_ft_listing_answer)
zv_fuzz(fuzz_lft_request SOURCES ${ZV_FT_FUZZ_DIR}/lft_request_fuzz.cpp DEPS zv_filetransfer
  CORPUS ${ZV_FT_FUZZ_DIR}/corpus/fuzz_lft_request)
zv_fuzz(fuzz_transfer_operation_events SOURCES ${ZV_FT_FUZZ_DIR}/transfer_operation_events_fuzz.cpp
  DEPS zv_filetransfer CORPUS ${ZV_FT_FUZZ_DIR}/corpus/fuzz_transfer_operation_events)
zv_fuzz(fuzz_ft_relay_chunks SOURCES ${ZV_FT_FUZZ_DIR}/relay_chunks_fuzz.cpp DEPS zv_filetransfer
  CORPUS ${ZV_FT_FUZZ_DIR}/corpus/fuzz_ft_relay_chunks)
