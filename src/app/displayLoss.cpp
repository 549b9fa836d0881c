// SPDX-License-Identifier: GPL-3.0-or-later
#include "displayLoss.h"

#include <QGuiApplication>

#include <cstdio>
#include <cstdlib>
#include <dlfcn.h>
#include <exception>

namespace lumo {

namespace {
std::function<void()> gSave;
bool gArmed = false;

// Xlib's handler type, int (*)(Display *); the display is passed on untouched.
using TXIOErrorHandler = int (*)(void *Display);
TXIOErrorHandler gPreviousIOHandler = nullptr;

int OnXIOError(void *Display)
{
    RunDisplayLossSave();
    if (gPreviousIOHandler) return gPreviousIOHandler(Display);  // Qt's: reports and ends
    std::exit(1);
}

// Xlib comes in with Qt's X11 platform plugin; the program does not link it itself.
void InstallXIOErrorHandler()
{
    if (QGuiApplication::platformName() != QLatin1String("xcb")) return;
    void *xlib = ::dlopen("libX11.so.6", RTLD_LAZY | RTLD_NOLOAD);
    if (!xlib) return;
    using TSetter = TXIOErrorHandler (*)(TXIOErrorHandler);
    if (auto set = reinterpret_cast<TSetter>(::dlsym(xlib, "XSetIOErrorHandler"))) {
        const TXIOErrorHandler previous = set(OnXIOError);
        if (previous != OnXIOError) gPreviousIOHandler = previous;
    }
    ::dlclose(xlib);
}
}  // namespace

void RunDisplayLossSave()
{
    if (!gArmed) return;
    gArmed = false;
    try {
        gSave();
    } catch (const std::exception &e) {
        // No window can show it any more.
        std::fprintf(stderr, "batuka: %s\n", e.what());
    } catch (...) {
        std::fprintf(stderr, "batuka: the session could not be saved\n");
    }
}

void ArmDisplayLossSave(std::function<void()> Save)
{
    gSave = std::move(Save);
    gArmed = true;
    static const bool registered = std::atexit([] { RunDisplayLossSave(); }) == 0;
    (void)registered;
    InstallXIOErrorHandler();
}

void DisarmDisplayLossSave() { gArmed = false; }

}  // namespace lumo
