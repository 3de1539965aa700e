# Fuzz targets of the conference model; they run in the tests' process set-up.
set(ZV_CONFERENCE_FUZZ_DIR ${CMAKE_CURRENT_LIST_DIR})
zv_fuzz(fuzz_director_messages SOURCES ${ZV_CONFERENCE_FUZZ_DIR}/director_messages_fuzz.cpp DEPS zv_conference
  CORPUS ${ZV_CONFERENCE_FUZZ_DIR}/corpus/fuzz_director_messages)
zv_fuzz(fuzz_member_record SOURCES ${ZV_CONFERENCE_FUZZ_DIR}/member_record_fuzz.cpp DEPS zv_conference
  CORPUS ${ZV_CONFERENCE_FUZZ_DIR}/corpus/fuzz_member_record)
foreach(target show_prompt file_offer chat_record message_filter translation_map access_policy)
  zv_fuzz(fuzz_${target} SOURCES ${ZV_CONFERENCE_FUZZ_DIR}/${target}_fuzz.cpp DEPS zv_conference
    CORPUS ${ZV_CONFERENCE_FUZZ_DIR}/corpus/fuzz_${target})
endforeach()
