batuka_fuzz(fuzz_midiin fuzz_midiin.cpp mididev_core midi_loopback)
