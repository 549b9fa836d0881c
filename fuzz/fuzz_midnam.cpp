// SPDX-License-Identifier: GPL-3.0-or-later
// Arbitrary bytes as a MIDNAM file: either refused with a reason, or a map whose every name is
// shown as it is, so it must be short, trimmed, valid UTF-8 and free of control characters.
#include "noteNameMap.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {
// Characters in a name, or -1 when it is not one a box may show.
int Characters(const std::string &Text)
{
    if (Text.empty() || Text.front() == ' ' || Text.back() == ' ') return -1;
    int count = 0;
    for (size_t i = 0; i < Text.size(); ++count) {
        const auto b = static_cast<unsigned char>(Text[i]);
        const size_t length = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
        if (length == 0 || i + length > Text.size()) return -1;
        char32_t c = length == 1 ? b : b & (0x7F >> length);
        for (size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(Text[i + k]);
            if ((next & 0xC0) != 0x80) return -1;
            c = c << 6 | (next & 0x3F);
        }
        if (c < 0x20 || (c >= 0x7F && c < 0xA0) || (c >= 0xD800 && c < 0xE000) || c > 0x10FFFF) return -1;
        i += length;
    }
    return count;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size)
{
    const lumo::TNoteNameRead read = lumo::ReadMidnam(std::string_view(reinterpret_cast<const char *>(Data), Size));
    if (!read.Map) {
        if (read.Error.empty()) std::abort();
        return 0;
    }
    if (!read.Error.empty() || read.Map->Entries().empty()) std::abort();
    if (Characters(read.Map->Name) < 0) std::abort();
    for (const auto &[note, name] : read.Map->Entries()) {
        const int length = Characters(name);
        if (note < 0 || note >= lumo::kNoteCount || length < 0 || length > lumo::kMaxNoteNameLength) std::abort();
    }
    return 0;
}
