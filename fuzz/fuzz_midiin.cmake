# SPDX-License-Identifier: GPL-3.0-or-later
batuka_fuzz(fuzz_midiin fuzz_midiin.cpp mididev_core midi_loopback)
