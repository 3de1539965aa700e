# Tests of the state and action framework.
zv_test(conference_actions_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/action_test.cpp ${CMAKE_CURRENT_LIST_DIR}/antispammer_test.cpp
  DEPS zv_conference)
