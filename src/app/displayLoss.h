// SPDX-License-Identifier: GPL-3.0-or-later
// Keeps the session when the program ends without closing its windows because the display went
// away. Qt's X11 support then ends the program with exit(1), and Xlib calls its I/O error
// handler first when one of its own requests finds the connection broken; both paths save.
#pragma once

#include <functional>

namespace lumo {

// Save runs at most once, from the X I/O error handler or from the program's exit, unless
// DisarmDisplayLossSave was called before (the windows close normally and save themselves).
void ArmDisplayLossSave(std::function<void()> Save);
void DisarmDisplayLossSave();
// What the X I/O error handler runs before handing over to the previous handler; for tests.
void RunDisplayLossSave();

}  // namespace lumo
