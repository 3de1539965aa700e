zv_test(objectmodel_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/archive_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/golden_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/model_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/values_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/wire_test.cpp
  DEPS zv_objectmodel)

zv_test(objectmodel_instance_tests TSAN
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/instance_test.cpp
  DEPS zv_objectmodel)
