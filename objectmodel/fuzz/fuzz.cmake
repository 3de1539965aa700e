zv_fuzz(fuzz_objectmodel_unarchive
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/unarchive_fuzz.cpp
  DEPS zv_objectmodel)
