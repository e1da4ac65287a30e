# Media layer: the bare HE-AAC encoder against the whole file writer on one hour of audio.
if(TARGET duorec_media)
  add_executable(bench_duorec_media duorec_media_writer.cpp)
  target_link_libraries(bench_duorec_media PRIVATE duorec_media benchmark::benchmark)
endif()
