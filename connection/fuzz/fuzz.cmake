set(zv_connection_fuzz_dir ${CMAKE_CURRENT_SOURCE_DIR}/fuzz)
zv_fuzz(fuzz_proxy_response_head SOURCES ${zv_connection_fuzz_dir}/response_head_fuzz.cpp DEPS zv_connection)
zv_fuzz(fuzz_ntlm_type2 SOURCES ${zv_connection_fuzz_dir}/ntlm_type2_fuzz.cpp DEPS zv_connection)
zv_fuzz(fuzz_gss_token SOURCES ${zv_connection_fuzz_dir}/gss_token_fuzz.cpp DEPS zv_connection)
