// SPDX-License-Identifier: GPL-3.0-or-later
// The About box: icon, title with the version, the maker's web site, and the update check
// against the maker's update descriptor.
#pragma once

#include "updateDescriptor.h"

#include <QDialog>
#include <QNetworkReply>
#include <QPointer>

#include <memory>

class QLabel;
class QLineEdit;
class QNetworkAccessManager;
class QNetworkReply;
class QPushButton;
class QTimer;

namespace lumo {

constexpr int kUpdateTimeoutMs = 20000;  ///< a whole fetch that takes longer fails, however it trickles

struct TUpdateSettings {
    QString DescriptorUrl;  ///< where the update descriptor lives; empty: no update check
    QString Website;        ///< the maker's web site; empty: no link
};
// The addresses this build was given (CMake options BATUKA_UPDATE_URL and BATUKA_WEBSITE_URL);
// empty unless a distribution sets them, as the project has no host of its own.
TUpdateSettings BuiltInUpdateSettings();
// From the settings file (the settings file of the program when empty): a key that is there wins
// over Defaults, even when empty, so a user can also switch an address off.
TUpdateSettings ReadUpdateSettings(const QString &SettingsPath = QString(), const TUpdateSettings &Defaults = BuiltInUpdateSettings());

class TfrmAbout : public QDialog {
public:
    explicit TfrmAbout(QWidget *AOwner, const TUpdateSettings &Settings = ReadUpdateSettings());
    ~TfrmAbout() override;

    void BitBtn2Click();  ///< Update; nothing without an address
    void lblWebsiteClick();
    bool Fetching() const { return FReply != nullptr; }
    void SetTimeout(int Ms) { FTimeoutMs = Ms; }

    QLabel *Image1;
    QLabel *Label1;
    QLabel *lblWebsite;
    QLineEdit *Edit2;
    QPushButton *BitBtn2;
    QPushButton *BitBtn1;

    // This program's names in the descriptor: the application's and the executable's base name.
    static QStringList ProgramNames();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void FormCreate();
    void Received();
    void Finished();
    void EndFetch();
    void ApplyResult(const TUpdateResult &Result);

    TUpdateSettings FSettings;
    QNetworkAccessManager *FNetwork;
    QPointer<QNetworkReply> FReply;
    std::unique_ptr<TUpdateDescriptorParser> FParser;  // reads the descriptor as it arrives
    QTimer *FDeadline;
    int FTimeoutMs = kUpdateTimeoutMs;
};

extern QPointer<TfrmAbout> frmAbout;
// Opens the box (or brings the existing one to the front), owned by AOwner.
void ShowAbout(QWidget *AOwner);

}  // namespace lumo
