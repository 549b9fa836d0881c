// Application services on Qt: the executable's place, the standard error report, the
// confirmation box, posting to the user-interface thread.
#pragma once

#include <QObject>
#include <QString>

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
QString ToQ(const std::string &s);
std::string FromQ(const QString &s);

// The standard error report: the text on stderr and in a message box. Tests replace the box.
void ShowException(const std::exception &E);
void ShowErrorText(const QString &Text);
using TErrorReporter = std::function<void(const QString &Text)>;
void SetErrorReporter(TErrorReporter Reporter);  ///< empty restores the message box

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

}  // namespace lumo
