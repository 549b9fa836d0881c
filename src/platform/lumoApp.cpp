#include "lumoApp.h"

#include "lumoStrings.h"

#include <QApplication>
#include <QFileInfo>
#include <QMessageBox>
#include <QPushButton>

#include <cstdio>

namespace lumo {

namespace {
TErrorReporter &Reporter()
{
    static TErrorReporter r;
    return r;
}
TConfirmer &Confirmer()
{
    static TConfirmer c;
    return c;
}
}  // namespace

QString ExePath()
{
    QString p = QCoreApplication::instance() ? QCoreApplication::applicationFilePath() : QString();
    if (p.isEmpty()) p = QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath();
    return p;
}

QString ExeDir() { return QFileInfo(ExePath()).absolutePath(); }

QString ChangeFileExt(const QString &Path, const QString &Ext)
{
    const int slash = Path.lastIndexOf(QLatin1Char('/'));
    const int dot = Path.lastIndexOf(QLatin1Char('.'));
    return (dot > slash ? Path.left(dot) : Path) + Ext;
}

QString ToQ(const std::string &s) { return QString::fromStdString(s); }
std::string FromQ(const QString &s) { return s.toStdString(); }

void ShowErrorText(const QString &Text)
{
    std::fprintf(stderr, "batuka: %s\n", Text.toLocal8Bit().constData());
    if (Reporter()) {
        Reporter()(Text);
        return;
    }
    if (!qobject_cast<QApplication *>(QCoreApplication::instance())) return;
    QMessageBox box(QMessageBox::Critical, ToQ(LoadResourceString(SMsgDlgError)), Text, QMessageBox::NoButton,
                    QApplication::activeWindow());
    box.addButton(ToQ(LoadResourceString(SMsgDlgOK)), QMessageBox::AcceptRole);
    box.exec();
}

void ShowException(const std::exception &E) { ShowErrorText(QString::fromUtf8(E.what())); }

void SetErrorReporter(TErrorReporter R) { Reporter() = std::move(R); }

bool ConfirmYesCancel(QWidget *Parent, const QString &Text)
{
    if (Confirmer()) return Confirmer()(Text);
    QMessageBox box(QMessageBox::Question, ToQ(LoadResourceString(SMsgDlgConfirm)), Text, QMessageBox::NoButton, Parent);
    QPushButton *yes = box.addButton(ToQ(LoadResourceString(SMsgDlgYes)), QMessageBox::YesRole);
    QPushButton *cancel = box.addButton(ToQ(LoadResourceString(SMsgDlgCancel)), QMessageBox::RejectRole);
    box.setDefaultButton(yes);
    box.setEscapeButton(cancel);
    box.exec();
    return box.clickedButton() == yes;
}

void SetConfirmer(TConfirmer C) { Confirmer() = std::move(C); }

}  // namespace lumo
