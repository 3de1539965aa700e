set(zv_connection_test_dir ${CMAKE_CURRENT_SOURCE_DIR}/tests)
zv_test(connection_ntlm_tests SOURCES ${zv_connection_test_dir}/ntlm_test.cpp DEPS zv_connection OpenSSL::Crypto)
