# Event loop, call delegation, timers, owned objects, signals and slots, and
# observable states of the runtime core.
list(APPEND ZV_CORE_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/sigslot.cpp
  ${CMAKE_CURRENT_LIST_DIR}/OwnedObject.cpp
  ${CMAKE_CURRENT_LIST_DIR}/CallDelegator.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ev_queue.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Timer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ev.cpp
  ${CMAKE_CURRENT_LIST_DIR}/State.cpp
)

function(zv_util_events_tests)
  zv_test(util_events_tests TSAN
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/ev_test.cpp ${CMAKE_CURRENT_SOURCE_DIR}/tests/sigslot_test.cpp
    DEPS zv_util_core)
  zv_test(util_state_tests SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/state_test.cpp DEPS zv_util_core)
endfunction()
