# SPDX-License-Identifier: GPL-3.0-or-later
if(BATUKA_GUI)
  add_executable(bench_jack_timing bench_jack_timing.cpp)
  target_link_libraries(bench_jack_timing PRIVATE grid player mididev_core mididev_backends PkgConfig::JACK)
endif()
add_executable(bench_jack_peer bench_jack_peer.cpp)
target_link_libraries(bench_jack_peer PRIVATE rhythm_core PkgConfig::JACK)
add_executable(bench_osc bench_osc.cpp)
target_link_libraries(bench_osc PRIVATE remote player mididev_core mididev_backends PkgConfig::JACK PkgConfig::LIBLO)
