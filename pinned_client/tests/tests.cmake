zv_test(pinned_archivers_tests
  SOURCES tests/archivers_test.cpp
  DEPS zv_pinned_archivers)

zv_test(pinned_client_tests
  SOURCES tests/settings_test.cpp tests/stats_test.cpp
  DEPS zv_pinned_client)
