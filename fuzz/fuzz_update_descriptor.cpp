// SPDX-License-Identifier: GPL-3.0-or-later
// Reads arbitrary bytes as the update descriptor, whole and in pieces as a network delivers
// them: both ways must give the same result, error text included.
#include "updateDescriptor.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray xml(reinterpret_cast<const char *>(data), static_cast<qsizetype>(size));
    const QStringList names = {QStringLiteral("Batuka"), QStringLiteral("batuka")};
    const lumo::TUpdateResult whole = lumo::ParseUpdateDescriptor(xml, names);

    // Pieces of a length the first byte chooses.
    const qsizetype piece = size > 0 ? 1 + data[0] % 64 : 1;
    lumo::TUpdateDescriptorParser parser(names);
    for (qsizetype at = 0; at < xml.size(); at += piece)
        if (!parser.Feed(xml.mid(at, piece))) break;
    const lumo::TUpdateResult pieces = parser.Finish();
    if (pieces.Matched != whole.Matched || pieces.Version != whole.Version || pieces.Error != whole.Error)
        std::abort();
    return 0;
}
