zv_test(conference_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/generic_conference_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/joined_conference_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/conference_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/capability_flags_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/watcher_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/access_policy_test.cpp ${CMAKE_CURRENT_LIST_DIR}/filters_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/translation_map_test.cpp ${CMAKE_CURRENT_LIST_DIR}/records_test.cpp
  DEPS zv_conference)
