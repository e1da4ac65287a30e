# Benchmarks of the watcher's core rules.
add_executable(cuewatch_bench
  ${CMAKE_CURRENT_LIST_DIR}/cuewatch_site_rules.cpp
  ${CMAKE_CURRENT_LIST_DIR}/cuewatch_mic_watcher.cpp
)
target_link_libraries(cuewatch_bench PRIVATE CuewatchCore benchmark::benchmark_main)
