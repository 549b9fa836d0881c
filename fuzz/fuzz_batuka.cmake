# SPDX-License-Identifier: GPL-3.0-or-later
batuka_fuzz(fuzz_batuka fuzz_batuka.cpp rhythm_core)
