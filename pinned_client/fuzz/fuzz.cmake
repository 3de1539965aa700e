zv_fuzz(fuzz_stable_config_load
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/stable_config_fuzz.cpp
  DEPS zv_pinned_archivers)
zv_fuzz(fuzz_cluster_node_text
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/cluster_node_fuzz.cpp
  DEPS zv_pinned_archivers)
zv_fuzz(fuzz_endpoint_job
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/endpoint_job_fuzz.cpp
  DEPS zv_pinned_client)
zv_fuzz(fuzz_cluster_settings
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/cluster_settings_fuzz.cpp
  DEPS zv_pinned_client)
zv_fuzz(fuzz_pinned_url
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/pinned_url_fuzz.cpp
  DEPS zv_pinned_client)
