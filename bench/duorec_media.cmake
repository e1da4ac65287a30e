# The bare HE-AAC encoder against the whole file writer and a whole track on one hour of audio.
add_executable(bench_duorec_media duorec_media_writer.cpp)
target_link_libraries(bench_duorec_media PRIVATE duorec_frontend benchmark::benchmark)
