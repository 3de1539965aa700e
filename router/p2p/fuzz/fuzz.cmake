# Fuzz targets of zv_router_p2p.
set(ZV_P2P_FUZZ_DIR ${CMAKE_CURRENT_LIST_DIR})
zv_fuzz(fuzz_p2p_ice_info SOURCES ${ZV_P2P_FUZZ_DIR}/ice_info_fuzz.cpp DEPS zv_router_p2p zv_nice_linked
  CORPUS ${ZV_P2P_FUZZ_DIR}/corpus/fuzz_p2p_ice_info)
zv_fuzz(fuzz_p2p_negotiation SOURCES ${ZV_P2P_FUZZ_DIR}/negotiation_fuzz.cpp DEPS zv_router_p2p zv_nice_linked
  CORPUS ${ZV_P2P_FUZZ_DIR}/corpus/fuzz_p2p_negotiation)
