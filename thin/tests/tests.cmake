zv_test(thin_codec_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/wire_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/zlib_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/framing_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/names_test.cpp
  DEPS zv_thin)
if(TARGET thin_codec_tests)
  target_compile_definitions(thin_codec_tests PRIVATE
    ZV_THIN_GOLDEN_DIR="${CMAKE_CURRENT_LIST_DIR}/golden")
endif()

# Sessions run on several threads in one case (the shared translation table).
zv_test(thin_session_tests TSAN
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/session_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/client_test.cpp
  DEPS zv_thin)

zv_test(thin_typed_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/typed_test.cpp
  DEPS zv_thin)

zv_test(thin_handler_tests TSAN
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/handler_test.cpp
  DEPS zv_thin)

zv_test(thin_services_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/services_test.cpp
  DEPS zv_thin)

zv_test(thin_pinned_session_tests TSAN
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/pinned_session_test.cpp
  DEPS zv_thin ZLIB::ZLIB)

# The same session against the test appliance (testing/appliance) over TLS.
find_package(Python3 COMPONENTS Interpreter QUIET)
zv_test(thin_pinned_appliance_tests TSAN
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/pinned_appliance_test.cpp
  DEPS zv_thin zv_tls nlohmann_json::nlohmann_json)
if(TARGET thin_pinned_appliance_tests)
  target_compile_definitions(thin_pinned_appliance_tests PRIVATE
    ZV_PYTHON="$<IF:$<BOOL:${Python3_EXECUTABLE}>,${Python3_EXECUTABLE},/usr/bin/python3>"
    ZV_APPLIANCE="${ZV_ROOT}/testing/appliance/appliance.py")
endif()
