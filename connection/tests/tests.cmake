set(zv_connection_test_dir ${CMAKE_CURRENT_SOURCE_DIR}/tests)
zv_test(connection_ntlm_tests SOURCES ${zv_connection_test_dir}/ntlm_test.cpp DEPS zv_connection OpenSSL::Crypto)

# Stand-in GSS-API libraries for the loader tests (also run under TSAN: the
# process-wide table is built once by concurrent first callers).
if(ZV_TESTS)
foreach(variant full nocompare nooptional nodisplay markers onemarker)
  add_library(fakegss_${variant} SHARED ${zv_connection_test_dir}/fake_gss.c)
  set_target_properties(fakegss_${variant} PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/fakegss)
endforeach()
target_compile_definitions(fakegss_nocompare PRIVATE FAKE_NO_COMPARE)
target_compile_definitions(fakegss_nooptional PRIVATE FAKE_NO_OPTIONAL)
target_compile_definitions(fakegss_nodisplay PRIVATE FAKE_NO_DISPLAY)
target_compile_definitions(fakegss_markers PRIVATE FAKE_MARKERS)
target_compile_definitions(fakegss_onemarker PRIVATE FAKE_ONE_MARKER)
endif()
zv_test(connection_gss_loader_tests SOURCES ${zv_connection_test_dir}/gss_loader_test.cpp DEPS zv_connection TSAN)
if(TARGET connection_gss_loader_tests)
  add_executable(connection_gss_env_probe ${zv_connection_test_dir}/gss_env_probe.cpp)
  target_link_libraries(connection_gss_env_probe PRIVATE zv_connection)
  add_dependencies(connection_gss_loader_tests connection_gss_env_probe)
  target_compile_definitions(connection_gss_loader_tests PRIVATE ZV_FAKE_GSS_DIR="${CMAKE_CURRENT_BINARY_DIR}/fakegss"
    ZV_GSS_PROBE="$<TARGET_FILE:connection_gss_env_probe>")
  foreach(variant full nocompare nooptional nodisplay markers onemarker)
    add_dependencies(connection_gss_loader_tests fakegss_${variant})
  endforeach()
endif()
zv_test(connection_http_connect_tests SOURCES ${zv_connection_test_dir}/http_connect_test.cpp
  DEPS zv_connection OpenSSL::Crypto)
# Real proxies and a KDC, started by the tests themselves.
zv_test(connection_proxy_peers_tests SOURCES ${zv_connection_test_dir}/proxy_peers_test.cpp
  DEPS zv_connection SERIAL)
# The factory's candidate run through a real squid (Basic).
zv_test(connection_factory_squid_tests SOURCES ${zv_connection_test_dir}/factory_squid_test.cpp
  DEPS zv_connection SERIAL)
# Proxy detection: the environment and Firefox sources, candidates, the PAC thread.
zv_test(connection_proxy_sources_tests SOURCES ${zv_connection_test_dir}/proxy_sources_test.cpp DEPS zv_connection TSAN)
# The mDNS client; its network cases run in a namespace the test makes.
zv_test(connection_mdns_tests SOURCES ${zv_connection_test_dir}/mdns_test.cpp DEPS zv_connection)
# Detection end to end, in process and in a child (connection_detect_child).
zv_test(connection_detection_tests SOURCES ${zv_connection_test_dir}/detection_test.cpp DEPS zv_connection SERIAL)
if(TARGET connection_detection_tests)
  add_executable(connection_detect_child ${zv_connection_test_dir}/detect_child.cpp)
  target_link_libraries(connection_detect_child PRIVATE zv_connection)
  add_dependencies(connection_detection_tests connection_detect_child)
  target_compile_definitions(connection_detection_tests PRIVATE
    ZV_DETECT_CHILD="$<TARGET_FILE:connection_detect_child>")
endif()
