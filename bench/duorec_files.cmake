# join and encode: the commands run as processes on an hour of audio, with the bare decoder and
# encoder costs they are measured against.
if(TARGET duorec_frontend)
  add_executable(bench_duorec_files duorec_files.cpp)
  target_link_libraries(bench_duorec_files PRIVATE duorec_frontend benchmark::benchmark)
  target_compile_definitions(bench_duorec_files PRIVATE DUOREC_BINARY="$<TARGET_FILE:duorec>")
  add_dependencies(bench_duorec_files duorec)
endif()
