# SPDX-License-Identifier: GPL-3.0-or-later
batuka_fuzz(fuzz_midnam fuzz_midnam.cpp notenames)
