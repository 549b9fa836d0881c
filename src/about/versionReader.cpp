// SPDX-License-Identifier: GPL-3.0-or-later
#include "lumoApp.h"
#include "lumoFiles.h"
#include "versionRecord.h"

#include <cstring>
#include <elf.h>

namespace lumo {

namespace {
template <typename T> bool At(const std::vector<uint8_t> &f, uint64_t off, T &out)
{
    // Subtracting, instead of adding off and the size, keeps a huge off from wrapping round: with
    // 100 bytes, off 90 and a 16 byte type, 10 is less than 16 and the read is refused.
    if (off > f.size() || f.size() - off < sizeof(T)) return false;
    std::memcpy(&out, f.data() + off, sizeof(T));
    return true;
}
}  // namespace

// Walks the ELF section headers to the one named kVersionSection; a file that cannot be read or
// parsed gives an empty string.
QString GetFileVersion(const QString &Path)
{
    std::vector<uint8_t> f;
    try {
        f = ReadWholeFile(FromQ(Path));
    } catch (const std::exception &) {
        return {};
    }
    Elf64_Ehdr eh;
    if (!At(f, 0, eh) || std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64) return {};
    Elf64_Shdr names;
    if (!At(f, eh.e_shoff + uint64_t(eh.e_shstrndx) * eh.e_shentsize, names)) return {};
    for (uint16_t i = 0; i < eh.e_shnum; ++i) {
        Elf64_Shdr sh;
        if (!At(f, eh.e_shoff + uint64_t(i) * eh.e_shentsize, sh)) return {};
        const uint64_t nameAt = names.sh_offset + sh.sh_name;
        if (nameAt >= f.size()) continue;
        const char *name = reinterpret_cast<const char *>(f.data() + nameAt);
        // strnlen comes first: a name with no terminator before the end of the file would send
        // strcmp past the buffer.
        if (strnlen(name, f.size() - nameAt) == f.size() - nameAt || std::strcmp(name, kVersionSection) != 0) continue;
        TFixedFileInfo info;
        if (sh.sh_size < sizeof info || !At(f, sh.sh_offset, info) || info.dwSignature != 0xFEEF04BD) return {};
        // Each word packs two 16-bit parts, high half first: 0x00020005 gives 2.5.
        return QStringLiteral("%1.%2.%3.%4")
            .arg(info.dwFileVersionMS >> 16)
            .arg(info.dwFileVersionMS & 0xFFFF)
            .arg(info.dwFileVersionLS >> 16)
            .arg(info.dwFileVersionLS & 0xFFFF);
    }
    return {};
}

QString GetExeFileVersion() { return GetFileVersion(ExePath()); }

}  // namespace lumo
