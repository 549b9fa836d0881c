batuka_fuzz(fuzz_batuka fuzz_batuka.cpp rhythm_core)
