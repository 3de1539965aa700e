zv_test(objectmodel_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/archive_test.cpp
  DEPS zv_objectmodel)
