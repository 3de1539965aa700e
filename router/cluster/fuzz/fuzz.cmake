# The cluster description reader, fed the "nodes" value of the appliance's
# "GetClusterInfo" answer.
set(ZV_CLUSTER_FUZZ_DIR ${CMAKE_CURRENT_LIST_DIR})
zv_fuzz(fuzz_cluster_description SOURCES ${ZV_CLUSTER_FUZZ_DIR}/cluster_description_fuzz.cpp DEPS zv_router_cluster
  CORPUS ${ZV_CLUSTER_FUZZ_DIR}/corpus/fuzz_cluster_description)
