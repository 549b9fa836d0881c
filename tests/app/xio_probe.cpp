// SPDX-License-Identifier: GPL-3.0-or-later
// Breaks the X connection under a running Qt program and makes an Xlib request, so that Xlib
// calls its I/O error handler: the session save must run before the program ends.
// Usage: xio_probe MARKER XVFB_PID (DISPLAY set); ends with Qt's code 1 after writing MARKER.
// It reports whether MARKER was there already when Qt's own handler took over, which tells the
// I/O error handler apart from the save at exit.
#include "displayLoss.h"

#include <QApplication>
#include <QFile>
#include <QGuiApplication>

#include <csignal>
#include <cstdio>
#include <dlfcn.h>
#include <unistd.h>

namespace {
QString gMarker;

void OnMessage(QtMsgType, const QMessageLogContext &, const QString &Text)
{
    std::fprintf(stderr, "%s\n", qPrintable(Text));
    if (Text.startsWith(QLatin1String("The X11 connection broke")))
        std::fprintf(stderr, "saved before Qt's handler: %s\n", QFile::exists(gMarker) ? "yes" : "no");
}
}  // namespace

int main(int argc, char **argv)
{
    if (argc != 3) return 2;
    qputenv("QT_QPA_PLATFORM", "xcb");
    QApplication app(argc, argv);
    auto *x11 = app.nativeInterface<QNativeInterface::QX11Application>();
    void *xlib = ::dlopen("libX11.so.6", RTLD_LAZY | RTLD_NOLOAD);
    if (!x11 || !x11->display() || !xlib) return 4;
    auto noOp = reinterpret_cast<int (*)(void *)>(::dlsym(xlib, "XNoOp"));
    auto sync = reinterpret_cast<int (*)(void *, int)>(::dlsym(xlib, "XSync"));
    const QString marker = gMarker = QString::fromLocal8Bit(argv[1]);
    qInstallMessageHandler(OnMessage);
    lumo::ArmDisplayLossSave([&] {
        QFile f(marker);
        if (f.open(QIODevice::WriteOnly)) f.write("saved");
    });
    ::kill(static_cast<pid_t>(std::atoi(argv[2])), SIGTERM);
    // Never back to Qt's event loop: only Xlib can notice the broken connection here.
    for (int i = 0; i < 1000; ++i) {
        noOp(x11->display());
        sync(x11->display(), 0);
        ::usleep(10000);
    }
    return 3;
}
