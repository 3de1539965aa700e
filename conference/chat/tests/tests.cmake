zv_test(chat_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/chat_test.cpp ${CMAKE_CURRENT_LIST_DIR}/prompt_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/file_offer_test.cpp
  DEPS zv_chat)
