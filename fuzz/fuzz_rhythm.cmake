# SPDX-License-Identifier: GPL-3.0-or-later
batuka_fuzz(fuzz_rhythm fuzz_rhythm.cpp rhythm_core)
batuka_fuzz(fuzz_rhythm_export fuzz_rhythm_export.cpp rhythm_core)
