// The About box: icon, title with the version, the maker's web site, and the update check
// against the maker's update descriptor.
#pragma once

#include <QDialog>
#include <QNetworkReply>
#include <QPointer>

class QLabel;
class QLineEdit;
class QNetworkAccessManager;
class QNetworkReply;
class QPushButton;

namespace lumo {

constexpr int kUpdateTimeoutMs = 20000;  ///< a fetch that takes longer fails

struct TUpdateSettings {
    QString DescriptorUrl;  ///< where the update descriptor lives
    QString Website;        ///< the maker's web site
};
// From the settings file beside the executable, with the program's defaults.
TUpdateSettings ReadUpdateSettings(const QString &SettingsPath = QString());

class TfrmAbout : public QDialog {
public:
    explicit TfrmAbout(QWidget *AOwner, const TUpdateSettings &Settings = ReadUpdateSettings());
    ~TfrmAbout() override;

    void BitBtn2Click();  ///< Update
    void lblWebsiteClick();
    bool Fetching() const { return FReply != nullptr; }
    void SetTimeout(int Ms) { FTimeoutMs = Ms; }

    QLabel *Image1;
    QLabel *Label1;
    QLabel *lblWebsite;
    QLineEdit *Edit2;
    QPushButton *BitBtn2;
    QPushButton *BitBtn1;

    // Reads a fetched descriptor into Edit2; throws with a clear text when it is not usable.
    void ApplyDescriptor(const QByteArray &Xml, const QString &BaseName);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void FormCreate();
    void Finished();

    TUpdateSettings FSettings;
    QNetworkAccessManager *FNetwork;
    QPointer<QNetworkReply> FReply;
    int FTimeoutMs = kUpdateTimeoutMs;
};

extern QPointer<TfrmAbout> frmAbout;
// Opens the box (or brings the existing one to the front), owned by AOwner.
void ShowAbout(QWidget *AOwner);

}  // namespace lumo
