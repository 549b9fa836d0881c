// SPDX-License-Identifier: GPL-3.0-or-later
// The measurement programs' shared run: a one-row bar with every step marked, played for a while,
// optionally with the window thread blocked once a second.
#pragma once

#include "bench_util.h"
#include "lumoPianoRhythm.h"
#include "rhythmPlayer.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QSocketNotifier>
#include <QTimer>

#include <chrono>
#include <memory>
#include <vector>
#include <thread>

// One row, four beats of Steps steps, every step marked, at Speed.
inline void MarkEveryStep(lumo::TLumoPianoRhythm &g, int Steps, int Speed)
{
    g.SetCount(1);
    g.SetBeats(4);
    g.SetSteps(Steps);
    g.SetSpeed(Speed);
    g.ProgramBox(0)->setCurrentIndex(7);
    for (int j = 0; j < 4 * Steps; ++j) g.StepBox(0, j)->setChecked(true);
}

// Plays for Seconds while the event loop runs, the window thread blocked BlockMs each second
// (none when 0); returns the process's CPU seconds meanwhile.
inline double PlayFor(QApplication &App, lumo::TRhythmPlayer &p, int Seconds, int BlockMs)
{
    // The window's loop hears the player as the program's does.
    std::vector<std::unique_ptr<QSocketNotifier>> watch;
    for (int fd : p.WatchFds()) {
        watch.push_back(std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read));
        QObject::connect(watch.back().get(), &QSocketNotifier::activated, [&p] { p.Process(); });
    }
    QTimer blocker;
    if (BlockMs > 0) {
        QObject::connect(&blocker, &QTimer::timeout, [&] { std::this_thread::sleep_for(std::chrono::milliseconds(BlockMs)); });
        blocker.start(1000);
    }
    QTimer::singleShot(Seconds * 1000, &App, &QApplication::quit);
    const double cpu0 = CpuSeconds();
    p.Start();
    App.exec();
    p.Stop();
    return CpuSeconds() - cpu0;
}
