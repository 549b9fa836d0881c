// SPDX-License-Identifier: GPL-3.0-or-later
#include "fAbout.h"

#include "lumoApp.h"
#include "lumoIniFile.h"
#include "lumoStrings.h"
#include "settingsKeys.h"
#include "uLanguage.h"
#include "versionRecord.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDesktopServices>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPushButton>
#include <QTimer>

#include <stdexcept>

namespace lumo {

// Shows the program's title, version and web site, and runs one update check at a time.
// BitBtn2Click starts a GET; Received feeds the bytes to FParser as they come, Finished collects
// the outcome, and ApplyResult shows it. A refusal, an oversized length, the deadline or the
// normal end each go through EndFetch, which clears FReply so that a new check can start. Errors
// are thrown by Fail and caught by the Guarded call around each slot. This pointer becomes null
// when the box deletes itself on closing.
QPointer<TfrmAbout> frmAbout;

namespace {
#ifndef BATUKA_UPDATE_URL
#define BATUKA_UPDATE_URL ""
#endif
#ifndef BATUKA_WEBSITE_URL
#define BATUKA_WEBSITE_URL ""
#endif

// Throws, so nothing after the call runs: state such as a running fetch has to be put in order
// first, and the caller has to run inside Guarded or a try block.
[[noreturn]] void Fail(const QString &text) { throw std::runtime_error(FromQ(text)); }

}  // namespace

TUpdateSettings BuiltInUpdateSettings()
{
    return {QString::fromUtf8(BATUKA_UPDATE_URL).trimmed(), QString::fromUtf8(BATUKA_WEBSITE_URL).trimmed()};
}

TUpdateSettings ReadUpdateSettings(const QString &SettingsPath, const TUpdateSettings &Defaults)
{
    const QString path = SettingsPath.isEmpty() ? SettingsFilePath() : SettingsPath;
    // Starting from a copy of the defaults means an exception from opening the file leaves both
    // addresses usable.
    TUpdateSettings s = Defaults;
    try {
        const TIniFile ini(FromQ(path));
        s.DescriptorUrl = ToQ(ini.ReadString(kUpdateSection, kDescriptorUrlKey, FromQ(Defaults.DescriptorUrl)));
        s.Website = ToQ(ini.ReadString(kUpdateSection, kWebsiteKey, FromQ(Defaults.Website)));
    } catch (const std::exception &) {
        // The defaults stand.
    }
    return s;
}

TfrmAbout::TfrmAbout(QWidget *AOwner, const TUpdateSettings &Settings)
    : QDialog(AOwner), FSettings(Settings), FNetwork(new QNetworkAccessManager(this)), FDeadline(new QTimer(this))
{
    FDeadline->setSingleShot(true);
    connect(FDeadline, &QTimer::timeout, this, [this] {
        // Comes before Fail, which throws. Without it FReply would stay set and BitBtn2Click would
        // ignore every later click.
        EndFetch();
        Guarded([&] {
            // Dividing by 1000.0 keeps fractions: 20000 ms reads as 20 seconds, 1500 ms as 1.5.
            Fail(QStringLiteral("The update server did not answer within %1 seconds (%2).").arg(FTimeoutMs / 1000.0).arg(FSettings.DescriptorUrl));
        });
    });
    setObjectName(QStringLiteral("frmAbout"));
    // Closing destroys the box, so ShowAbout builds a new one the next time, with the settings
    // read afresh.
    setAttribute(Qt::WA_DeleteOnClose);
    setModal(false);
    setWindowTitle(QStringLiteral("About"));
    setFixedSize(292, 176);

    Image1 = new QLabel(this);
    Image1->setObjectName(QStringLiteral("Image1"));
    Image1->setGeometry(12, 12, 32, 32);
    Label1 = new QLabel(QStringLiteral("Title"), this);
    Label1->setObjectName(QStringLiteral("Label1"));
    Label1->setGeometry(56, 12, 224, 34);
    Label1->setWordWrap(true);
    QFont big = Label1->font();
    big.setBold(true);
    big.setPointSizeF(big.pointSizeF() * 1.3);
    Label1->setFont(big);
    lblWebsite = new QLabel(FSettings.Website, this);
    lblWebsite->setObjectName(QStringLiteral("lblWebsite"));
    lblWebsite->setGeometry(56, 52, 224, 18);
    QPalette blue = lblWebsite->palette();
    blue.setColor(QPalette::WindowText, Qt::blue);
    lblWebsite->setPalette(blue);
    lblWebsite->setCursor(Qt::WhatsThisCursor);
    // A QLabel has no clicked signal; eventFilter watches for the mouse release instead.
    lblWebsite->installEventFilter(this);
    Edit2 = new QLineEdit(this);
    Edit2->setObjectName(QStringLiteral("Edit2"));
    Edit2->setGeometry(12, 86, 268, 22);
    Edit2->setReadOnly(true);
    Edit2->setFrame(true);
    QPalette flat = Edit2->palette();
    flat.setColor(QPalette::Base, flat.color(QPalette::Window));
    Edit2->setPalette(flat);
    BitBtn2 = new QPushButton(QStringLiteral("Update"), this);
    BitBtn2->setObjectName(QStringLiteral("BitBtn2"));
    BitBtn2->setGeometry(60, 139, 75, 25);
    BitBtn2->setAutoDefault(false);
    BitBtn1 = new QPushButton(QStringLiteral("Close"), this);
    BitBtn1->setObjectName(QStringLiteral("BitBtn1"));
    BitBtn1->setGeometry(157, 139, 75, 25);
    BitBtn1->setAutoDefault(false);
    connect(BitBtn2, &QPushButton::clicked, this, [this] { Guarded([&] { BitBtn2Click(); }); });
    connect(BitBtn1, &QPushButton::clicked, this, &QDialog::close);
    Guarded([&] { FormCreate(); });
}

TfrmAbout::~TfrmAbout()
{
    // abort() emits finished at once. The disconnect before it keeps Finished from running on a
    // box that is being destroyed.
    if (FReply) {
        FReply->disconnect(this);
        FReply->abort();
    }
    // Pairs with AcquireResourceStrings in FormCreate.
    ReleaseResourceStrings();
}

void TfrmAbout::FormCreate()
{
    const QIcon icon = QApplication::windowIcon().isNull() && parentWidget() ? parentWidget()->windowIcon() : QApplication::windowIcon();
    Image1->setPixmap(icon.pixmap(32, 32));
    Label1->setText(QStringLiteral("%1 %2").arg(QApplication::applicationDisplayName(), GetExeFileVersion()));
    TranslateComponent(this);
    AcquireResourceStrings();
    lblWebsite->setVisible(!FSettings.Website.isEmpty());
    if (FSettings.DescriptorUrl.isEmpty()) {
        // Nothing to check against: say so instead of offering a check that cannot work.
        Edit2->setText(ToQ(LoadResourceString(SNoUpdateAddress)));
        BitBtn2->setEnabled(false);
        BitBtn2->hide();
    }
    // Centred over the main window, which owns the options dialog that owns this box.
    QWidget *main = parentWidget() && parentWidget()->parentWidget() ? parentWidget()->parentWidget() : parentWidget();
    // Half the box's own size is taken off the centre: with 292 by 176 and a centre at (500, 400)
    // the box goes to (354, 312).
    if (main) move(main->frameGeometry().center() - QPoint(width() / 2, height() / 2));
}

bool TfrmAbout::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == lblWebsite && event->type() == QEvent::MouseButtonRelease) {
        lblWebsiteClick();
        return true;
    }
    return QDialog::eventFilter(watched, event);
}

void TfrmAbout::lblWebsiteClick()
{
    if (!FSettings.Website.isEmpty()) QDesktopServices::openUrl(QUrl(FSettings.Website));
}

void TfrmAbout::BitBtn2Click()
{
    // FReply doubles as the busy flag, so a second call during a fetch does nothing.
    if (FReply || FSettings.DescriptorUrl.isEmpty()) return;
    const QUrl url(FSettings.DescriptorUrl);
    // Checked before the button is disabled or a parser made, so a refused address leaves nothing
    // to undo.
    if (!url.isValid() || (url.scheme() != QLatin1String("http") && url.scheme() != QLatin1String("https")))
        Fail(QStringLiteral("The update descriptor's address \"%1\" is not an HTTP or HTTPS address.").arg(FSettings.DescriptorUrl));
    QNetworkRequest request(url);
    // Redirects are followed, but not from HTTPS down to HTTP.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
    BitBtn2->setEnabled(false);
    // Each fetch gets a fresh parser, so nothing read by an earlier one carries over.
    FParser = std::make_unique<TUpdateDescriptorParser>(ProgramNames());
    FReply = FNetwork->get(request);
    // What arrives is read at once, in small pieces: memory and the window's time stay small
    // whatever the server sends.
    FReply->setReadBufferSize(64 * 1024);
    connect(FReply, &QNetworkReply::metaDataChanged, this, [this] {
        // A server need not announce a length. Then this test passes, and it is left to Feed in
        // Received to refuse the data.
        const QVariant length = FReply ? FReply->header(QNetworkRequest::ContentLengthHeader) : QVariant();
        if (length.isValid() && length.toLongLong() > kMaxDescriptorBytes) {
            EndFetch();
            Guarded([&] { Fail(QStringLiteral("The update descriptor is larger than %1 bytes; it was refused.").arg(kMaxDescriptorBytes)); });
        }
    });
    connect(FReply, &QNetworkReply::readyRead, this, [this] { Guarded([&] { Received(); }); });
    connect(FReply, &QNetworkReply::finished, this, [this] { Guarded([&] { Finished(); }); });
    FDeadline->start(FTimeoutMs);  // the whole fetch, not the silence between bytes
}

QStringList TfrmAbout::ProgramNames()
{
    return {QCoreApplication::applicationName(), QFileInfo(ExePath()).completeBaseName()};
}

// Ends the fetch without a word from it: what it said is no longer wanted.
void TfrmAbout::EndFetch()
{
    // The parser goes here too, so callers take its result first. FReply is cleared and the reply
    // disconnected before abort(), whose finished signal would otherwise call Finished again.
    // deleteLater is needed because this can run inside one of the reply's own signals.
    FDeadline->stop();
    BitBtn2->setEnabled(true);
    FParser.reset();
    if (QNetworkReply *reply = FReply) {
        FReply = nullptr;
        reply->disconnect(this);
        reply->abort();
        reply->deleteLater();
    }
}

void TfrmAbout::Received()
{
    if (!FReply || !FParser) return;
    const int status = FReply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (status >= 400) return;  // the error page is not read; Finished reports the status
    // False from Feed means the parser wants no more. Its reason is fetched with Finish before
    // EndFetch destroys it.
    if (!FParser->Feed(FReply->readAll())) {
        const TUpdateResult refused = FParser->Finish();
        EndFetch();
        Fail(refused.Error);
    }
}

void TfrmAbout::Finished()
{
    // Status, error and texts are copied out before EndFetch lets go of the reply and the parser.
    QNetworkReply *reply = FReply;
    if (!reply) return;
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const QNetworkReply::NetworkError error = reply->error();
    const QString errorText = reply->errorString();
    const QString reason = reply->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toString();
    // Picks up bytes still waiting in the reply; Finish then reports on the whole descriptor.
    if (status < 400 && error == QNetworkReply::NoError && FParser) FParser->Feed(reply->readAll());
    const TUpdateResult result = FParser ? FParser->Finish() : TUpdateResult{};
    EndFetch();
    // Tested before the network error, because Qt reports a 404 as an error as well and the status
    // says more. The last two texts go in with one arg call, so a percent sign in the reason is
    // not taken for a place marker.
    if (status >= 400)
        Fail(QStringLiteral("The update descriptor could not be fetched: the server answered HTTP %1 %2 (%3).")
                 .arg(status)
                 .arg(reason, FSettings.DescriptorUrl));
    if (error != QNetworkReply::NoError)
        Fail(QStringLiteral("The update descriptor could not be fetched from %1: %2").arg(FSettings.DescriptorUrl, errorText));
    ApplyResult(result);
}

void TfrmAbout::ApplyResult(const TUpdateResult &Result)
{
    // The two tests are independent: a result with both a version and an error shows the version,
    // then throws.
    if (Result.Matched) Edit2->setText(QStringLiteral("Last Version is ") + Result.Version);
    if (!Result.Error.isEmpty()) Fail(Result.Error);
}

void ShowAbout(QWidget *AOwner)
{
    // While a box exists, AOwner is ignored and the same box comes to the front.
    if (!frmAbout) frmAbout = new TfrmAbout(AOwner);
    frmAbout->show();
    frmAbout->raise();
    frmAbout->activateWindow();
}

}  // namespace lumo
