/*
 * Shows a modeless box with icon, title, version and web site, and on request fetches an XML
 * descriptor over HTTP and shows the version it lists. BitBtn2Click starts the request, Finished
 * turns its outcome into an error or a body, and ApplyDescriptor reads the body into Edit2. FReply
 * is the state they share: while it is set a fetch is running and another is not started. Failures
 * are thrown by Fail and reach the Guarded call around the fetch slots. ShowAbout reuses one box
 * through frmAbout.
 */
#include "fAbout.h"

#include "lumoApp.h"
#include "lumoIniFile.h"
#include "settingsKeys.h"
#include "uLanguage.h"
#include "versionRecord.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDesktopServices>
#include <QDomDocument>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPushButton>

#include <stdexcept>

namespace lumo {

QPointer<TfrmAbout> frmAbout;

namespace {
const char *const kDefaultDescriptorUrl = "https://batuka.sourceforge.io/files/Sonavo.xml";
const char *const kDefaultWebsite = "https://batuka.sourceforge.io/";

[[noreturn]] void Fail(const QString &text) { throw std::runtime_error(FromQ(text)); }

// The text of the child element Tag; empty when there is none. An element holding elements
// instead of text is refused.
QString ChildText(const QDomElement &Node, const QString &Tag)
{
    const QDomElement child = Node.firstChildElement(Tag);
    if (child.isNull()) return {};
    if (!child.firstChildElement().isNull())
        Fail(QStringLiteral("The update descriptor is not usable: the element \"%1\" does not hold a single text node.").arg(Tag));
    return child.text();
}
}  // namespace

TUpdateSettings ReadUpdateSettings(const QString &SettingsPath)
{
    const QString path = SettingsPath.isEmpty() ? SettingsFilePath() : SettingsPath;
    // Set before the file is opened, so that a throw while reading leaves each value not yet
    // replaced at its default.
    TUpdateSettings s{QString::fromLatin1(kDefaultDescriptorUrl), QString::fromLatin1(kDefaultWebsite)};
    try {
        const TIniFile ini(FromQ(path));
        s.DescriptorUrl = ToQ(ini.ReadString(kUpdateSection, kDescriptorUrlKey, kDefaultDescriptorUrl));
        s.Website = ToQ(ini.ReadString(kUpdateSection, kWebsiteKey, kDefaultWebsite));
    } catch (const std::exception &) {
        // The defaults stand.
    }
    return s;
}

TfrmAbout::TfrmAbout(QWidget *AOwner, const TUpdateSettings &Settings)
    : QDialog(AOwner), FSettings(Settings), FNetwork(new QNetworkAccessManager(this))
{
    setObjectName(QStringLiteral("frmAbout"));
    // Closing destroys the box, and frmAbout, being a QPointer, then turns null, so the next
    // ShowAbout builds a new one.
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
    // abort() emits finished at once, which would run Finished on a box being destroyed;
    // disconnecting first prevents that.
    if (FReply) {
        FReply->disconnect(this);
        FReply->abort();
    }
    ReleaseResourceStrings();
}

void TfrmAbout::FormCreate()
{
    const QIcon icon = QApplication::windowIcon().isNull() && parentWidget() ? parentWidget()->windowIcon() : QApplication::windowIcon();
    Image1->setPixmap(icon.pixmap(32, 32));
    Label1->setText(QStringLiteral("%1 %2").arg(QApplication::applicationDisplayName(), GetExeFileVersion()));
    TranslateComponent(this);
    AcquireResourceStrings();
    // Centred over the main window, which owns the options dialog that owns this box.
    QWidget *main = parentWidget() && parentWidget()->parentWidget() ? parentWidget()->parentWidget() : parentWidget();
    // The top left corner is the centre less half the box: with the main window centred at 800,500
    // and a box of 292 by 176, it moves to 654,412.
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

void TfrmAbout::lblWebsiteClick() { QDesktopServices::openUrl(QUrl(FSettings.Website)); }

void TfrmAbout::BitBtn2Click()
{
    // The button is disabled during a fetch, but this method is public and can be called directly;
    // a second request would overwrite FReply and lose track of the first.
    if (FReply) return;
    const QUrl url(FSettings.DescriptorUrl);
    if (!url.isValid() || (url.scheme() != QLatin1String("http") && url.scheme() != QLatin1String("https")))
        Fail(QStringLiteral("The update descriptor's address \"%1\" is not an HTTP or HTTPS address.").arg(FSettings.DescriptorUrl));
    QNetworkRequest request(url);
    request.setTransferTimeout(FTimeoutMs);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
    BitBtn2->setEnabled(false);
    FReply = FNetwork->get(request);
    connect(FReply, &QNetworkReply::finished, this, [this] { Guarded([&] { Finished(); }); });
}

void TfrmAbout::Finished()
{
    // FReply is cleared and the button enabled before any check, because every Fail below leaves
    // by exception and the user must be able to try again.
    QNetworkReply *reply = FReply;
    FReply = nullptr;
    BitBtn2->setEnabled(true);
    if (!reply) return;
    // Deleted only when control is back in the event loop: this runs inside the reply's own signal
    // and still reads from it below.
    reply->deleteLater();
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    // A transfer timeout aborts the request and shows up as this error, so it is tested first.
    // Dividing by 1000.0 keeps fractions: 20000 gives 20, 1500 gives 1.5.
    if (reply->error() == QNetworkReply::OperationCanceledError)
        Fail(QStringLiteral("The update server did not answer within %1 seconds (%2).").arg(FTimeoutMs / 1000.0).arg(FSettings.DescriptorUrl));
    // Qt also sets an error for these answers, so the status is tested before the general case to
    // name the server's code. Without an HTTP answer the status is 0 and the next test decides.
    if (status >= 400)
        Fail(QStringLiteral("The update descriptor could not be fetched: the server answered HTTP %1 %2 (%3).")
                 .arg(status)
                 .arg(reply->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toString(), FSettings.DescriptorUrl));
    if (reply->error() != QNetworkReply::NoError)
        Fail(QStringLiteral("The update descriptor could not be fetched from %1: %2").arg(FSettings.DescriptorUrl, reply->errorString()));
    ApplyDescriptor(reply->readAll(), QFileInfo(ExePath()).completeBaseName());
}

void TfrmAbout::ApplyDescriptor(const QByteArray &Xml, const QString &BaseName)
{
    QDomDocument doc;
    QString message;
    int line = 0, column = 0;
    // No DTD is read and no external entity expanded; nothing else is fetched.
    if (!doc.setContent(Xml, &message, &line, &column))
        Fail(QStringLiteral("The update descriptor is not well-formed XML: %1 (line %2, column %3).").arg(message).arg(line).arg(column));
    const QDomElement root = doc.documentElement();
    if (root.tagName() != QLatin1String("FileLists"))
        Fail(QStringLiteral("The update descriptor is not usable: the node \"FileLists\" is not found."));
    const QDomNodeList list = root.childNodes();
    // processEvents below can run a close, and so the end of this box; self then turns null and
    // the loop leaves without touching members.
    QPointer<TfrmAbout> self(this);
    for (int i = 0; i < list.count(); ++i) {
        const QDomNode node = list.at(i);
        if (!node.isElement() || node.nodeName() != QLatin1String("FileNode")) continue;
        // Both children are read before the name is compared, so a malformed node stops the
        // reading even when it belongs to another program; text set by an earlier node stays.
        const QString name = ChildText(node.toElement(), QStringLiteral("FileName"));
        const QString version = ChildText(node.toElement(), QStringLiteral("Version"));
        // A substring match that minds case: base name Tool fits Tool-setup.exe but not tool.zip.
        // Each later match overwrites the field, so the last one stays.
        if (name.contains(BaseName, Qt::CaseSensitive)) Edit2->setText(QStringLiteral("Last Version is ") + version);
        QCoreApplication::processEvents();  // the window repaints and stays usable between nodes
        if (!self) return;
    }
}

void ShowAbout(QWidget *AOwner)
{
    // AOwner counts only when a box is created; an open one keeps its owner.
    if (!frmAbout) frmAbout = new TfrmAbout(AOwner);
    frmAbout->show();
    frmAbout->raise();
    frmAbout->activateWindow();
}

}  // namespace lumo
