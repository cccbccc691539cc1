# The descriptor record's layout tests. pkt_descr_layout_check.cpp is not
# built: the test compiles it for 64- and 32-bit targets itself.
qm_add_gtest(pkt_descr_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/pkt_descr_test.cpp LABELS simfeed)
target_include_directories(pkt_descr_test PRIVATE ${PROJECT_SOURCE_DIR})
target_compile_definitions(pkt_descr_test PRIVATE
  QM_CXX_COMPILER="${CMAKE_CXX_COMPILER}"
  QM_SOURCE_DIR_FALLBACK="${PROJECT_SOURCE_DIR}")
