// SPDX-License-Identifier: GPL-3.0-or-later
#include "recoveryKeeper.h"

#include "lumoApp.h"
#include "lumoFiles.h"
#include "lumoStrings.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cstdio>

namespace lumo {

// Current is called at each write, so the copy holds the bank as it is then, not as it was at the
// edit.
TRecoveryKeeper::TRecoveryKeeper(QString Path, std::function<TRhythmBank()> Current, QObject *Parent)
    : QObject(Parent), FPath(std::move(Path)), FCurrent(std::move(Current))
{
    FTimer.setSingleShot(true);
    FTimer.setInterval(kDelayMs);
    connect(&FTimer, &QTimer::timeout, this, [this] { WritePending(); });
}

void TRecoveryKeeper::Edited()
{
    // Not restarted by later edits: steady editing must not put the write off.
    if (!FTimer.isActive()) FTimer.start();
}

void TRecoveryKeeper::WritePending()
{
    FTimer.stop();
    const TRhythmBank now = FCurrent();
    // Compares with the last written copy if there is one, else with the start state. An edit
    // undone before the first write writes nothing; undone after it, the file is out of step and
    // is written again.
    if (FHasWritten ? now == FWritten : FHasStart && now == FStart) return;
    try {
        WriteRhythmBank(FromQ(FPath), now, TRhythmFormat::Batuka);
        // Set only once the write has succeeded, so after a failure the next call tries again.
        FWritten = now;
        FHasWritten = true;
        FReported = false;
    } catch (const std::exception &e) {
        // In the background: written down, never asked about.
        if (!FReported) std::fprintf(stderr, "batuka: the recovery copy could not be written: %s\n", e.what());
        // One report per run of failures; the next success clears it.
        FReported = true;
    }
}

void TRecoveryKeeper::Remove()
{
    // A write still pending would bring the file back after its removal.
    FTimer.stop();
    QFile::remove(FPath);
    FHasWritten = false;
}

bool TRecoveryKeeper::Found(const QString &Path) { return QFileInfo(Path).isFile(); }

// The stamp is the file's own modification time. A taken name gets -2, -3 and so on up to -99; an
// empty result means no rename worked and the file is still at Path.
QString TRecoveryKeeper::SetAside(const QString &Path)
{
    const QString stamp = QFileInfo(Path).lastModified().toString(QStringLiteral("yyyyMMdd-HHmmss"));
    const QString base = ChangeFileExt(Path, QString()) + QLatin1Char('-') + stamp;
    for (int i = 1; i < 100; ++i) {
        const QString name = base + (i > 1 ? QStringLiteral("-%1").arg(i) : QString()) + QStringLiteral(".batuka");
        if (!QFileInfo::exists(name) && QFile::rename(Path, name)) return name;
    }
    return {};
}

namespace {
constexpr const char *kRescueNote = "batuka-rescued.txt";  ///< where rescued rhythms went, one a line
}

// The first folder that takes the file wins; a failed write moves on to the next. The note beside
// it is what TakeRescueNotes reads later. If the note cannot be opened, the copy still counts.
// Empty when every folder failed.
QString TRecoveryKeeper::WriteRescueCopy(const TRhythmBank &Bank)
{
    const QString stamp = QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss"));
    for (const QString &folder : RescueFolders()) {
        try {
            QDir().mkpath(folder);
            const QString name = folder + QStringLiteral("/batuka-rescued-") + stamp + QStringLiteral(".batuka");
            WriteRhythmBank(FromQ(name), Bank, TRhythmFormat::Batuka);
            std::fprintf(stderr, "batuka: the rhythm was kept as %s\n", FromQ(name).c_str());
            QFile note(folder + QLatin1Char('/') + QLatin1String(kRescueNote));
            if (note.open(QIODevice::Append | QIODevice::Text)) note.write(QFile::encodeName(name) + '\n');
            return name;
        } catch (const std::exception &e) {
            std::fprintf(stderr, "batuka: %s\n", e.what());
        }
    }
    return {};
}

// Gathers the names from all rescue folders and deletes the notes, not the rescued rhythms, so a
// second call finds nothing new.
QStringList TRecoveryKeeper::TakeRescueNotes()
{
    QStringList names;
    for (const QString &folder : RescueFolders()) {
        QFile note(folder + QLatin1Char('/') + QLatin1String(kRescueNote));
        if (!note.open(QIODevice::ReadOnly | QIODevice::Text)) continue;
        names += QString::fromLocal8Bit(note.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        note.close();
        note.remove();  // told once
    }
    return names;
}

QString TRecoveryKeeper::KeepDamagedAside(const QString &Path)
{
    QString damaged = Path;
    try {
        // Renames the file a link points to rather than the link. If the link cannot be followed,
        // Path itself is used.
        damaged = ToQ(FollowLinks(FromQ(Path)));
    } catch (const std::exception &) {
    }
    for (int i = 1; i < 100; ++i) {
        const QString name = damaged + QStringLiteral(".damaged") + (i > 1 ? QStringLiteral(".%1").arg(i) : QString());
        if (!QFileInfo::exists(name) && QFile::rename(damaged, name)) return ToQ(LoadResourceString(SDamagedKeptAs)).arg(name);
    }
    // Both outcomes return a text for the user, so the caller cannot tell them apart by an empty
    // string.
    return ToQ(LoadResourceString(SDamagedNotKept)).arg(Path);
}

}  // namespace lumo
