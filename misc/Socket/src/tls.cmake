# TLS sockets, the HTTP/1.x client, the socket stream and the threaded
# connector, with their tests and fuzz targets.
set(ZV_TLS_DIR ${CMAKE_CURRENT_LIST_DIR})
zv_library(zv_tls
  SOURCES
    ${ZV_TLS_DIR}/tls/CTCPStream.cpp
    ${ZV_TLS_DIR}/tls/http_client.cpp
    ${ZV_TLS_DIR}/tls/COpenSSLSocket.cpp
    ${ZV_TLS_DIR}/tls/ThreadedConnector.cpp
  DEPS zv_socket zv_util_platform zv_util_core OpenSSL::SSL OpenSSL::Crypto PkgConfig::SAFEC)

foreach(t IN ITEMS http stream socket connector)
  if(EXISTS ${ZV_TLS_DIR}/tests/tls_${t}_test.cpp)
    list(APPEND zv_tls_test_sources ${ZV_TLS_DIR}/tests/tls_${t}_test.cpp)
  endif()
endforeach()
if(zv_tls_test_sources)
  zv_test(tls_tests SOURCES ${zv_tls_test_sources} DEPS zv_tls)
endif()
if(EXISTS ${ZV_TLS_DIR}/tests/tls_connector_tsan_test.cpp)
  zv_test(tls_connector_tsan_tests SOURCES ${ZV_TLS_DIR}/tests/tls_connector_tsan_test.cpp DEPS zv_tls TSAN)
endif()
if(EXISTS ${ZV_TLS_DIR}/fuzz/http_response_fuzz.cpp)
  zv_fuzz(http_response_fuzz SOURCES ${ZV_TLS_DIR}/fuzz/http_response_fuzz.cpp DEPS zv_tls
    CORPUS ${ZV_TLS_DIR}/fuzz/corpus/http_response_fuzz)
endif()
