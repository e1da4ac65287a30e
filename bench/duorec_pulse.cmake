# The PulseAudio backend's two captures beside parec on private PulseAudio and PipeWire servers:
# CPU per recorded minute and click latency.
if(TARGET duorec_test_support AND TARGET duorec_pulse)
  add_executable(bench_duorec_pulse_capture duorec_pulse_capture.cpp)
  target_link_libraries(bench_duorec_pulse_capture PRIVATE duorec_pulse duorec_test_support)
endif()
