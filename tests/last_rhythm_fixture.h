// SPDX-License-Identifier: GPL-3.0-or-later
// Window tests start from the empty grid: a window without a last rhythm otherwise shows the
// starter rhythm, which plays at once and has a chain (the test of a first start turns it on).
#pragma once

#include "fRhythm.h"

namespace lumo::test {
inline const bool kEmptyFirstStart = [] {
    TfrmRhythm::StartWithStarter = false;
    return true;
}();
}  // namespace lumo::test
