// SPDX-License-Identifier: GPL-3.0-or-later
// Linked into every executable that shows the version.
#include "versionRecord.h"

extern "C" {
__attribute__((used, section(".batuka_version"))) const lumo::TFixedFileInfo BatukaVersionRecord = {
    0xFEEF04BD,
    (BATUKA_VERSION_MAJOR << 16) | BATUKA_VERSION_MINOR,
    (BATUKA_VERSION_PATCH << 16) | BATUKA_VERSION_TWEAK,
};
}
