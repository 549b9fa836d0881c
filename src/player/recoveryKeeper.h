// SPDX-License-Identifier: GPL-3.0-or-later
// Keeps the working rhythm safe from a crash: a few seconds after an edit it is written to the
// recovery file (atomically, never over the user's own file, never while nothing changed); a
// normal end removes it. A recovery file found at start means the last run did not end normally.
#pragma once

#include "rhythmCore.h"

#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <functional>

namespace lumo {

class TRecoveryKeeper : public QObject {
public:
    // The longest an edit waits before it is on disk.
    static constexpr int kDelayMs = 3000;

    TRecoveryKeeper(QString Path, std::function<TRhythmBank()> Current, QObject *Parent);
    const QString &Path() const { return FPath; }
    // The rhythm changed: written within kDelayMs, unless it is the rhythm last written.
    void Edited();
    // Writes now what is pending; the timer's own work.
    void WritePending();
    bool Pending() const { return FTimer.isActive(); }
    // The rhythm the program started with, which the next start shows again by itself: until
    // something else was kept, it is not written (a first start's own rhythm, a list of edits
    // forgotten).
    void SetStart(const TRhythmBank &Bank)
    {
        FStart = Bank;
        FHasStart = true;
    }
    // A normal end: nothing to recover from.
    void Remove();

    // What the last run left, when it ended without removing it.
    static bool Found(const QString &Path);
    // Moves a found recovery file out of the way, to a name of its own beside it; the new name,
    // or empty when it could not be moved.
    static QString SetAside(const QString &Path);

    // At an end nobody can be asked about (SIGTERM, logout) when the rhythm could not be saved:
    // Bank goes to batuka-rescued-DATE-TIME.batuka in the first rescue folder that takes it, and a
    // note of it for the next start. The name written, or empty.
    static QString WriteRescueCopy(const TRhythmBank &Bank);
    // The rescue copies noted since the last call (the note is removed).
    static QStringList TakeRescueNotes();
    // The last rhythm found damaged at start, renamed to "<name>.damaged" (or .damaged.2, ...)
    // before an exit save can write over it; through a symbolic link, the link's target. The
    // sentence to tell the user.
    static QString KeepDamagedAside(const QString &Path);

private:
    QString FPath;
    std::function<TRhythmBank()> FCurrent;
    QTimer FTimer;
    TRhythmBank FWritten;
    bool FHasWritten = false;
    TRhythmBank FStart;
    bool FHasStart = false;
    bool FReported = false;  ///< a failed write is told once, not every few seconds
};

}  // namespace lumo
