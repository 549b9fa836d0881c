// SPDX-License-Identifier: GPL-3.0-or-later
// Application services on Qt: the executable's place, the standard error report, the
// confirmation box, posting to the user-interface thread.
#pragma once

#include <QObject>
#include <QString>
#include <QStringList>

#include <exception>
#include <functional>

class QWidget;

namespace lumo {

// A window's actions in one owner, as the translation walk reaches them. Each action keeps its
// hint in the property "hint" (empty when it has none).
class TActionList : public QObject {
public:
    using QObject::QObject;
};

QString ExePath();                                           ///< full path of the running executable
QString ExeDir();                                            ///< its directory
QString ChangeFileExt(const QString &Path, const QString &Ext);  ///< Ext with its dot, e.g. ".rhy"

// Where the program's files live. Run from the build tree or a portable copy, everything stays
// beside the executable (unless that folder is read-only). An installed copy (its data folder
// beside its prefix) keeps its settings in $XDG_CONFIG_HOME/batuka/ and its last rhythm in
// $XDG_DATA_HOME/batuka/, folders created on first use, and never writes into bin/.
bool KeepsFilesBesideExe();
QString SettingsFilePath();       ///< the settings file, "<exe name>.ini"
QString LastRhythmFilePath();     ///< the last-rhythm file, "<exe name>.batuka" (an older version's: ".rhy")
// The working rhythm written a few seconds after each edit, so a crash loses little: beside the
// last-rhythm file (the session's folder under a session manager), never the user's own file.
QString RecoveryFilePath();
// Under a session manager the session's folder takes the place of all of these: it holds
// batuka.ini and rhythm.batuka, and a rescue copy. Set before any of them is asked for;
// empty: no session.
void SetSessionFolder(const QString &Dir);
QString SessionFolder();
QStringList LanguageFileDirs();   ///< beside the executable, then the installed data folder
// Where a rhythm goes that could not be saved when the program was told to end: the user's data
// folder, else the temporary folder.
QStringList RescueFolders();
QString ToQ(const std::string &s);
// Removes what writes interrupted in an earlier run left beside the settings and last-rhythm
// files. Called once at start.
void RemoveLeftoverTemporaries();
std::string FromQ(const QString &s);

// The standard error report: the text on stderr and in a message box. Tests replace the box.
void ShowException(const std::exception &E);
void ShowErrorText(const QString &Text);
using TErrorReporter = std::function<void(const QString &Text)>;
void SetErrorReporter(TErrorReporter Reporter);  ///< empty restores the message box

// Once the program is asked to end (SIGTERM, logout), nobody may be there to answer: from then
// on errors go to stderr and the log only, questions get no answer (-1, false) without a box,
// and CloseOpenBoxes takes down every box still open, whatever buttons it has.
void SetEndRequested(bool On = true);
bool EndRequested();
int CloseOpenBoxes();  ///< how many there were
// Where messages are written besides stderr: the system log, as "batuka".
void LogText(const QString &Text);

// Runs Body and shows any error it raises through the standard error report.
template <typename F> void Guarded(F &&Body)
{
    try {
        Body();
    } catch (const std::exception &e) {
        ShowException(e);
    } catch (...) {
        ShowErrorText(QStringLiteral("Unknown error"));
    }
}

// The confirmation box: question icon, buttons Yes and Cancel; true for Yes. Tests replace it.
bool ConfirmYesCancel(QWidget *Parent, const QString &Text);
using TConfirmer = std::function<bool(const QString &Text)>;
void SetConfirmer(TConfirmer Confirmer);

// A warning with the given buttons, left to right; the index of the one pressed, or -1 when the
// box was closed without one. Its title is "Error" unless given. Tests replace it.
int AskButtons(QWidget *Parent, const QString &Text, const QStringList &Buttons, const QString &Title = QString());
using TAsker = std::function<int(const QString &Text, const QStringList &Buttons)>;
void SetAsker(TAsker Asker);

}  // namespace lumo
