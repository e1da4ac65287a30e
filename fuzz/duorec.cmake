halvex_fuzz_target(fuzz_duorec_frames SOURCES duorec_frames.cpp LIBRARIES DuorecCore)
halvex_fuzz_target(fuzz_duorec_command SOURCES duorec_command.cpp LIBRARIES DuorecCore)
halvex_fuzz_target(fuzz_duorec_track_file SOURCES duorec_track_file.cpp LIBRARIES DuorecCore)

# The M4A reader on the media library. The part-timeline parser lives with the join, which needs
# the track writer and the output channel: only those few sources are built here, not the whole
# front end, so the fuzz build stays short.
set(duorec_sources ${PROJECT_SOURCE_DIR}/duorec)
add_library(duorec_join_for_fuzzing STATIC
  ${duorec_sources}/Output.cpp
  ${duorec_sources}/dispatch/TaskGroup.cpp
  ${duorec_sources}/files/DurableFiles.cpp
  ${duorec_sources}/files/JoinParts.cpp
  ${duorec_sources}/track/ClockFollower.cpp
  ${duorec_sources}/track/Track.cpp
  ${duorec_sources}/track/TrackWriter.cpp
)
target_link_libraries(duorec_join_for_fuzzing PUBLIC DuorecCore duorec_media)
halvex_fuzz_target(fuzz_duorec_m4a_reader SOURCES duorec_m4a_reader.cpp LIBRARIES duorec_media)
halvex_fuzz_target(fuzz_duorec_part_timeline SOURCES duorec_part_timeline.cpp
                   LIBRARIES duorec_join_for_fuzzing)

# Writes the reader's seed files (small real files of our writer); built only when asked for.
add_executable(duorec_reader_seeds EXCLUDE_FROM_ALL duorec_reader_seeds.cpp)
target_link_libraries(duorec_reader_seeds PRIVATE duorec_media)
