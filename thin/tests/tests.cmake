zv_test(thin_codec_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/wire_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/zlib_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/framing_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/names_test.cpp
  DEPS zv_thin)
target_compile_definitions(thin_codec_tests PRIVATE
  ZV_THIN_GOLDEN_DIR="${CMAKE_CURRENT_LIST_DIR}/golden")
