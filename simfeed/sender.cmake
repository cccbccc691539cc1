# The paced sender, delivered as build/obj/simfeed.o. Its members are the
# linking program's classes, found as sim_link.hpp on the include path:
# lib/netlink for the delivered module, the recording stand-ins of
# simfeed/recording for the unit test's second build of the same source.
add_library(simfeed_sender OBJECT ${CMAKE_CURRENT_SOURCE_DIR}/simfeed.cpp)
target_include_directories(simfeed_sender PUBLIC
  ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/lib/netlink)
qm_deliver_object(simfeed_sender simfeed)

add_library(simfeed_sender_recorded OBJECT ${CMAKE_CURRENT_SOURCE_DIR}/simfeed.cpp)
target_include_directories(simfeed_sender_recorded PUBLIC
  ${CMAKE_CURRENT_SOURCE_DIR}/recording ${PROJECT_SOURCE_DIR})

qm_add_gtest(simfeed_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/recording/simfeed_test.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/recording/sim_link_recording.cpp
  LIBS simfeed_sender_recorded
  LABELS simfeed)
