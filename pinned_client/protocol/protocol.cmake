# The pinned client's protocol thread, its connection to the appliance, the
# session and the two handlers of a pinned connection.
zv_library(zv_pinned_protocol
  SOURCES
    protocol/PinnedClientProtocolThread.cpp
    protocol/ThinPinnedClientSession.cpp
    protocol/ThinPinnedLoginHandler.cpp
    protocol/ThinPinnedClientHandler.cpp
    protocol/PinnedClientUpgradeThread.cpp
    protocol/PassiveListenThread.cpp
  DEPS zv_pinned_client zv_thin zv_connection zv_socket zv_logging)
include(${CMAKE_CURRENT_SOURCE_DIR}/protocol/tests/tests.cmake OPTIONAL)
include(${CMAKE_CURRENT_SOURCE_DIR}/protocol/fuzz/fuzz.cmake OPTIONAL)
