# SPDX-License-Identifier: GPL-3.0-or-later
batuka_fuzz(fuzz_ini fuzz_ini.cpp platform_core)
