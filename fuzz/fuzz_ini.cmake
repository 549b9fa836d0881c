batuka_fuzz(fuzz_ini fuzz_ini.cpp platform_core)
