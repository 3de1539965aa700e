zv_fuzz(socket_srv_answer_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/srv_answer_fuzz.cpp DEPS zv_socket)
zv_fuzz(socket_address_text_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/address_text_fuzz.cpp DEPS zv_socket)
zv_fuzz(socket_msg_frame_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/msg_frame_fuzz.cpp DEPS zv_socket)
