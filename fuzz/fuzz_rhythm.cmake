batuka_fuzz(fuzz_rhythm fuzz_rhythm.cpp rhythm_core)
