zv_test(pinned_archivers_tests
  SOURCES tests/archivers_test.cpp
  DEPS zv_pinned_archivers)
