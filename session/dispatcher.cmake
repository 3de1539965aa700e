# The message dispatcher: messages, recipients, feeder, processors, senders,
# the registrar and the dispatcher timer.
list(APPEND ZV_SESSION_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/CDispatchedMessage.cpp
  ${CMAKE_CURRENT_LIST_DIR}/MessageReference.cpp
  ${CMAKE_CURRENT_LIST_DIR}/CDispatcher.cpp
  ${CMAKE_CURRENT_LIST_DIR}/CDispatcherFeeder.cpp
  ${CMAKE_CURRENT_LIST_DIR}/MessageSender.cpp
  ${CMAKE_CURRENT_LIST_DIR}/MessageProcessor.cpp
  ${CMAKE_CURRENT_LIST_DIR}/CRecipientRegistrar.cpp)
