# `duorec record` as it runs: the reader that takes its frames for scripts/bench-record.sh, the
# codec work it is measured against, its memory over an hour on the simulated server, the time
# from a sound to its frame on private audio servers, and the tracks' alignment over a long
# recording on them.
if(TARGET duorec_test_support)
  add_executable(bench_duorec_record_reader duorec_record_reader.cpp)
  target_link_libraries(bench_duorec_record_reader PRIVATE DuorecCore)

  add_executable(bench_duorec_record_floor duorec_record_floor.cpp)
  target_link_libraries(bench_duorec_record_floor PRIVATE duorec_frontend)

  add_executable(bench_duorec_record_memory duorec_record_memory.cpp)
  target_link_libraries(bench_duorec_record_memory PRIVATE duorec_frontend)

  add_executable(bench_duorec_record_latency duorec_record_latency.cpp)
  target_link_libraries(bench_duorec_record_latency PRIVATE duorec_test_support)
  target_compile_definitions(bench_duorec_record_latency PRIVATE
    DUOREC_BINARY="$<TARGET_FILE:duorec>")
  add_dependencies(bench_duorec_record_latency duorec)

  add_executable(bench_duorec_record_alignment duorec_record_alignment.cpp)
  target_link_libraries(bench_duorec_record_alignment PRIVATE duorec_test_support)
  target_compile_definitions(bench_duorec_record_alignment PRIVATE
    DUOREC_BINARY="$<TARGET_FILE:duorec>")
  add_dependencies(bench_duorec_record_alignment duorec)
endif()
