// SPDX-License-Identifier: GPL-3.0-or-later
#include "lumoApp.h"

#include "lumoFiles.h"
#include "lumoStrings.h"

#include <QApplication>
#include <QDialog>
#include <QMenu>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QMessageBox>
#include <QPushButton>

#include <cstdio>
#include <syslog.h>
#include <unistd.h>

namespace lumo {

namespace {
// Gathers application-wide services: error and question boxes, the request to end, and the places
// where settings, rhythms and language files live. Each box function first looks at the end flag,
// then at an installed handler, and only then opens a real message box. File paths come from the
// session folder when one is set, else from beside the executable or the user's standard folders.
// They are worked out again on each call, so a session folder must be set before the paths are
// used.
TErrorReporter &Reporter()
{
    static TErrorReporter r;
    return r;
}
// A local static is built on first use, so a handler can be installed during start-up whatever the
// order of static initialisation. While it is empty, the message box is used.
TConfirmer &Confirmer()
{
    static TConfirmer c;
    return c;
}
TAsker &Asker()
{
    static TAsker a;
    return a;
}
// Once set, no box here opens: errors go to the system log, ConfirmYesCancel answers false and
// AskButtons answers -1.
bool gEndRequested = false;
}  // namespace

void SetEndRequested(bool On) { gEndRequested = On; }
bool EndRequested() { return gEndRequested; }

// Returns how many visible dialogs and menus were told to close. A dialog's exec() returns only
// once control is back in its own event loop, so callers may still be unwinding after this.
int CloseOpenBoxes()
{
    // done() rather than close(): a message box without an escape button ignores close().
    int closed = 0;
    for (QWidget *w : QApplication::topLevelWidgets()) {
        if (!w->isVisible()) continue;
        if (auto *d = qobject_cast<QDialog *>(w)) {
            d->done(QDialog::Rejected);
            ++closed;
        } else if (auto *m = qobject_cast<QMenu *>(w)) {
            m->close();
            ++closed;
        }
    }
    return closed;
}

// The text is passed as an argument, not as the format, so a percent sign in it is logged as it
// stands.
void LogText(const QString &Text)
{
    ::syslog(LOG_USER | LOG_ERR, "batuka: %s", Text.toLocal8Bit().constData());
}

QString ExePath()
{
    // applicationFilePath() needs an application object; before one exists, the Linux link to the
    // running program is resolved instead.
    QString p = QCoreApplication::instance() ? QCoreApplication::applicationFilePath() : QString();
    if (p.isEmpty()) p = QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath();
    return p;
}

QString ExeDir() { return QFileInfo(ExePath()).absolutePath(); }

// Replaces the last extension or appends one. The dot must follow the last slash, so "/a.b/prog"
// with ".ini" becomes "/a.b/prog.ini" and the folder name stays whole.
QString ChangeFileExt(const QString &Path, const QString &Ext)
{
    const int slash = Path.lastIndexOf(QLatin1Char('/'));
    const int dot = Path.lastIndexOf(QLatin1Char('.'));
    return (dot > slash ? Path.left(dot) : Path) + Ext;
}

bool KeepsFilesBesideExe()
{
    const QFileInfo exe(ExePath());
    // Installed copies never write beside themselves, even when they could (root, a prefix the
    // user owns): one is known by its data folder beside its prefix, or by its configured place.
#ifdef BATUKA_DATADIR_FROM_BINDIR
    if (QFileInfo(QDir::cleanPath(exe.absolutePath() + QLatin1Char('/') + QStringLiteral(BATUKA_DATADIR_FROM_BINDIR))).isDir())
        return false;
#endif
#ifdef BATUKA_INSTALL_BINDIR
    const QFileInfo bindir(QStringLiteral(BATUKA_INSTALL_BINDIR));
    // A missing path has an empty canonical form, so without exists() two empty strings could
    // compare equal.
    if (bindir.exists() && exe.canonicalPath() == bindir.canonicalFilePath()) return false;
#endif
    // The build tree or a portable copy keeps its files beside itself; one on a read-only medium
    // falls back to the user's folders rather than losing them.
    return ::access(QFile::encodeName(exe.absolutePath()).constData(), W_OK) == 0;
}

namespace {
QString &SessionDir()
{
    static QString d;
    return d;
}

QString UserFile(QStandardPaths::StandardLocation Where, const QString &Ext)
{
    // The file name follows the executable, so a renamed copy keeps its own settings, while the
    // folder is "batuka" for all of them.
    const QString base = QFileInfo(ExePath()).completeBaseName();
    if (KeepsFilesBesideExe()) return ChangeFileExt(ExePath(), Ext);
    const QString dir = QStandardPaths::writableLocation(Where) + QStringLiteral("/batuka");
    QDir().mkpath(dir);  // a failure shows when the file is written
    return dir + QLatin1Char('/') + base + Ext;
}
}  // namespace

// Empty must be handled apart, since QDir takes an empty path as the current directory. A relative
// folder is made absolute now, so a later change of directory does not move it.
void SetSessionFolder(const QString &Dir) { SessionDir() = Dir.isEmpty() ? QString() : QDir::cleanPath(QDir(Dir).absolutePath()); }
QString SessionFolder() { return SessionDir(); }

QString SettingsFilePath()
{
    if (!SessionDir().isEmpty()) return SessionDir() + QStringLiteral("/batuka.ini");
    return UserFile(QStandardPaths::GenericConfigLocation, QStringLiteral(".ini"));
}

QString LastRhythmFilePath()
{
    if (!SessionDir().isEmpty()) return SessionDir() + QStringLiteral("/rhythm.batuka");
    return UserFile(QStandardPaths::GenericDataLocation, QStringLiteral(".batuka"));
}

// Sits beside the last rhythm: "/s/rhythm.batuka" gives "/s/rhythm.recovered.batuka".
QString RecoveryFilePath() { return ChangeFileExt(LastRhythmFilePath(), QStringLiteral(".recovered.batuka")); }

QStringList LanguageFileDirs()
{
    QStringList dirs{ExeDir()};
#ifdef BATUKA_DATADIR_FROM_BINDIR
    // Relative first, so a copy installed under another prefix (or DESTDIR) finds its own files.
    dirs << QDir::cleanPath(ExeDir() + QLatin1Char('/') + QStringLiteral(BATUKA_DATADIR_FROM_BINDIR));
    dirs << QStringLiteral(BATUKA_INSTALL_DATADIR);
#endif
    // Keeps the first of equal entries, so the order above survives. The relative path was cleaned
    // to a form without ".." and can match the installed one.
    dirs.removeDuplicates();
    return dirs;
}

// Candidates in order of preference, with the temporary folder last; nothing is created here.
QStringList RescueFolders()
{
    if (!SessionDir().isEmpty()) return {SessionDir(), QDir::tempPath()};
    return {QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + QStringLiteral("/batuka"), QDir::tempPath()};
}

// The paths follow the current session folder, so SetSessionFolder has to run first for its files
// to be covered.
void RemoveLeftoverTemporaries()
{
    lumo::RemoveLeftoverTemporaries({FromQ(SettingsFilePath()), FromQ(LastRhythmFilePath()), FromQ(RecoveryFilePath()),
                                     FromQ(ChangeFileExt(LastRhythmFilePath(), QStringLiteral(".rhy")))});
}

// Both conversions use UTF-8, the encoding of the plain strings.
QString ToQ(const std::string &s) { return QString::fromStdString(s); }
std::string FromQ(const QString &s) { return s.toStdString(); }

void ShowErrorText(const QString &Text)
{
    std::fprintf(stderr, "batuka: %s\n", Text.toLocal8Bit().constData());
    // Comes before the reporter, so even an installed one is not called while the program is
    // ending.
    if (gEndRequested) {
        LogText(Text);
        return;
    }
    if (Reporter()) {
        Reporter()(Text);
        return;
    }
    // Widgets need a QApplication; with only a core application, or none, the line on stderr is
    // all there is.
    if (!qobject_cast<QApplication *>(QCoreApplication::instance())) return;
    QMessageBox box(QMessageBox::Critical, ToQ(LoadResourceString(SMsgDlgError)), Text, QMessageBox::NoButton,
                    QApplication::activeWindow());
    box.addButton(ToQ(LoadResourceString(SMsgDlgOK)), QMessageBox::AcceptRole);
    box.exec();
}

void ShowException(const std::exception &E) { ShowErrorText(QString::fromUtf8(E.what())); }

// An empty handler brings back the message box; the other two setters work alike.
void SetErrorReporter(TErrorReporter R) { Reporter() = std::move(R); }

bool ConfirmYesCancel(QWidget *Parent, const QString &Text)
{
    if (gEndRequested) return false;
    if (Confirmer()) return Confirmer()(Text);
    QMessageBox box(QMessageBox::Question, ToQ(LoadResourceString(SMsgDlgConfirm)), Text, QMessageBox::NoButton, Parent);
    QPushButton *yes = box.addButton(ToQ(LoadResourceString(SMsgDlgYes)), QMessageBox::YesRole);
    QPushButton *cancel = box.addButton(ToQ(LoadResourceString(SMsgDlgCancel)), QMessageBox::RejectRole);
    // Enter means yes and Escape means cancel.
    box.setDefaultButton(yes);
    box.setEscapeButton(cancel);
    box.exec();
    // Only a click on yes confirms; a box ended by CloseOpenBoxes counts as cancel.
    return box.clickedButton() == yes;
}

void SetConfirmer(TConfirmer C) { Confirmer() = std::move(C); }

// Returns the index of the chosen entry in Buttons, or -1 for none. An installed asker gets
// neither Parent nor Title.
int AskButtons(QWidget *Parent, const QString &Text, const QStringList &Buttons, const QString &Title)
{
    if (gEndRequested) return -1;
    if (Asker()) return Asker()(Text, Buttons);
    QMessageBox box(QMessageBox::Warning, Title.isEmpty() ? ToQ(LoadResourceString(SMsgDlgError)) : Title, Text, QMessageBox::NoButton, Parent);
    // Kept in the order of Buttons, because the box may arrange them differently on screen.
    QList<QAbstractButton *> buttons;
    for (const QString &b : Buttons) buttons << box.addButton(b, QMessageBox::AcceptRole);
    if (!buttons.isEmpty()) box.setDefaultButton(static_cast<QPushButton *>(buttons.first()));
    box.exec();
    // indexOf gives -1 when the box ended without a click on one of these buttons.
    return static_cast<int>(buttons.indexOf(box.clickedButton()));
}

void SetAsker(TAsker A) { Asker() = std::move(A); }

}  // namespace lumo
