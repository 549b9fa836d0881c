if(BATUKA_GUI)
  add_executable(bench_jack_timing bench_jack_timing.cpp)
  target_link_libraries(bench_jack_timing PRIVATE rhythm player mididev_core mididev_backends PkgConfig::JACK)
endif()
