zv_test(conference_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/generic_conference_test.cpp
  DEPS zv_conference)
