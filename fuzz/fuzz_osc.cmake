# SPDX-License-Identifier: GPL-3.0-or-later
batuka_fuzz(fuzz_osc fuzz_osc.cpp remote)
