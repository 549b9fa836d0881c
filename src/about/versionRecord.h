// SPDX-License-Identifier: GPL-3.0-or-later
// The executable's version record: four 16-bit numbers in an ELF section of its own, written at
// build time from the project version and read back from the executable file at run time.
#pragma once

#include <QString>

#include <cstdint>

namespace lumo {

constexpr const char *kVersionSection = ".batuka_version";

struct TFixedFileInfo {
    uint32_t dwSignature;       ///< 0xFEEF04BD
    uint32_t dwFileVersionMS;   ///< major << 16 | minor
    uint32_t dwFileVersionLS;   ///< release << 16 | build
};

// "%d.%d.%d.%d" from the record of the executable at Path; empty when it has none.
QString GetFileVersion(const QString &Path);
QString GetExeFileVersion();  ///< of the running executable

}  // namespace lumo
