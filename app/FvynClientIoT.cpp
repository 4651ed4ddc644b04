/*
 * Builds a Qt window that drives two MQTT IoT clients, one for AWS and one for Azure, each on its
 * own tab, with a shared log below. Controls sit at fixed positions on each page. Every click and
 * combo change runs through Guarded, so exceptions end in a message box. Connect buttons copy the
 * typed settings into a client and start it. Client events write to the log. Azure's HTTP calls
 * (upload, provisioning) run one at a time on a worker thread; the calling button turns into
 * Cancel until the result comes back through a queued call on the window's thread.
 */
#include "FvynClientIoT.h"

#include <QApplication>
#include <QFileDialog>
#include <QGuiApplication>
#include <QLabel>
#include <QMessageBox>
#include <QScreen>
#include <QThread>
#include <QVBoxLayout>

#include "platform/vynPlatform_Thread.h"

using namespace vyn;

namespace {

// Runs the components' events on the window's thread, through Qt's event loop.
class QtMainThreadDispatcher : public TvynMainThreadDispatcher {
public:
    // The method is moved into the lambda and queued on qApp, so it runs later in the event loop
    // of qApp's thread, even when it is posted from that thread.
    void Post(TvynMethod method) override {
        QMetaObject::invokeMethod(qApp, [method = std::move(method)] { method(); }, Qt::QueuedConnection);
    }
    // Compares against the application object's thread, which is the thread whose loop Post
    // targets.
    bool IsMainThread() const override { return QThread::currentThread() == qApp->thread(); }
};

// Shared height for edits; combos are drawn 2 px taller.
constexpr int kEditHeight = 21;

// A setting as typed, without the blanks a paste tends to bring along.
std::string Setting(const QLineEdit* edit) { return edit->text().trimmed().toStdString(); }

// Decimal megabytes with one digit, e.g. 1500000 gives "1.5 MB".
QString MegaBytes(std::int64_t bytes) { return QString::number(static_cast<double>(bytes) / 1e6, 'f', 1) + " MB"; }

// Heading labels are bold at 13 px; adjustSize fits the label to its text, since the page has no
// layout to size it.
QLabel* AddLabel(QWidget* page, const char* name, const QString& text, int x, int y, bool heading = false) {
    auto* label = new QLabel(text, page);
    label->setObjectName(name);
    if (heading) {
        QFont font = label->font();
        font.setBold(true);
        font.setPixelSize(13);
        label->setFont(font);
    }
    label->move(x, y);
    label->adjustSize();
    return label;
}

// An edit at (x, y) with its label above it (or, with `labelLeft`, to its left), named for
// screen readers after the label, or after its hint when it has no label.
QLineEdit* AddEdit(QWidget* page, const char* name, const QString& text, int x, int y, int width,
                   QLabel* label, const QString& hint = {}) {
    auto* edit = new QLineEdit(text, page);
    edit->setObjectName(name);
    edit->setGeometry(x, y, width, kEditHeight);
    edit->setToolTip(hint);
    // The buddy link lets the label's mnemonic move focus to the edit.
    edit->setAccessibleName(label ? label->text() : hint);
    if (label) label->setBuddy(edit);
    return edit;
}

// Places the label 16 px above the edit's top, e.g. an edit at y 49 gets its label at y 33.
QLabel* LabelAbove(QWidget* page, const char* name, const QString& text, int x, int editY) {
    return AddLabel(page, name, text, x, editY - 16);
}

QPushButton* AddButton(QWidget* page, const char* name, const QString& caption, int x, int y, int w = 75,
                       int h = 25) {
    auto* button = new QPushButton(caption, page);
    button->setObjectName(name);
    button->setGeometry(x, y, w, h);
    // The accessible name follows the caption; SetAzureBusy renames both when a button becomes
    // Cancel.
    button->setAccessibleName(caption);
    return button;
}

QComboBox* AddCombo(QWidget* page, const char* name, const QStringList& items, int x, int y, int width,
                    const QString& accessibleName) {
    // After addItems the first item is already current; setCurrentIndex(0) makes that explicit,
    // and the combo's signal is connected only afterwards.
    auto* combo = new QComboBox(page);  // a drop-down list: no free text
    combo->setObjectName(name);
    combo->addItems(items);
    combo->setCurrentIndex(0);
    combo->setGeometry(x, y, width, kEditHeight + 2);
    // An empty name keeps Qt's default, as for the two QoS combos.
    if (!accessibleName.isEmpty()) combo->setAccessibleName(accessibleName);
    return combo;
}

}  // namespace

TFRMVYNClientIoT::TFRMVYNClientIoT(QWidget* parent) : QWidget(parent) {
    // Installed before the components exist, so that they deliver their events here.
    InstallMainThreadDispatcher(std::make_shared<QtMainThreadDispatcher>());
    AmazonIoT = std::make_unique<TvynIoTAmazon_MQTT_Client>();
    TvynIoTAmazon_MQTT_Client& aws = *AmazonIoT;
    // AWS certificate logins use TLS 1.2.
    aws.Certificate.Version = tls1_2;
    AzureIoT = std::make_unique<TvynIoTAzure_MQTT_Client>();  // SAS on, certificate off
    // The log shows failures; a link's end is its "#disconnected Socket" line, not an error.
    for (TvynIoTMQTT_Client* client : {static_cast<TvynIoTMQTT_Client*>(AmazonIoT.get()),
                                       static_cast<TvynIoTMQTT_Client*>(AzureIoT.get())})
        client->TCPClient().Options.RaiseDisconnectExceptions = false;
    // The upload click gets its path through this member; an empty return, as the dialog gives on
    // cancel, ends the click.
    ChooseUploadFile = [this] { return QFileDialog::getOpenFileName(this, "Upload File"); };

    setObjectName("FRMVYNClientIoT");
    setWindowTitle("VYN Client IoT");
    // Tahoma where it is installed; DejaVu Sans Condensed has close metrics on Linux.
    QFont font;
    font.setFamilies({"Tahoma", "DejaVu Sans Condensed"});
    font.setPixelSize(11);
    setFont(font);
    // The window is 853 by 794 px, centred on the primary screen's available area when a primary
    // screen exists.
    resize(853, 794);
    if (const QScreen* screen = QGuiApplication::primaryScreen())
        move(screen->availableGeometry().center() - rect().center());

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(3, 3, 3, 3);
    layout->setSpacing(6);
    auto* pnlClient = new QWidget(this);
    pnlClient->setObjectName("pnlClient");
    // The client panel has a fixed height; the log panel takes the remaining space through its
    // stretch factor of 1.
    pnlClient->setFixedHeight(470);
    auto* clientLayout = new QVBoxLayout(pnlClient);
    clientLayout->setContentsMargins(4, 4, 4, 4);
    PageControl1 = new QTabWidget(pnlClient);
    PageControl1->setObjectName("PageControl1");
    clientLayout->addWidget(PageControl1);
    // The tabs are created without a parent; addTab reparents them into the tab widget.
    auto* tabAMAZON = new QWidget;
    tabAMAZON->setObjectName("tabAMAZON");
    // Kept as a member because SetAzureBusy walks its direct children.
    tabAzure = new QWidget;
    tabAzure->setObjectName("tabAzure");
    PageControl1->addTab(tabAMAZON, "Amazon AWS");
    PageControl1->addTab(tabAzure, "Azure");
    PageControl1->setCurrentIndex(0);
    layout->addWidget(pnlClient);

    auto* pnlMemo = new QWidget(this);
    pnlMemo->setObjectName("pnlMemo");
    auto* memoLayout = new QVBoxLayout(pnlMemo);
    memoLayout->setContentsMargins(0, 0, 0, 0);
    memoLog = new QPlainTextEdit(pnlMemo);
    memoLog->setObjectName("memoLog");
    memoLog->setAccessibleName("Log");
    memoLog->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    memoLog->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    memoLayout->addWidget(memoLog);
    layout->addWidget(pnlMemo, 1);

    // Events are bound after each page is built; the Amazon page already calls
    // cboAmazonAuthenticationChange, which needs every widget of its groups.
    BuildAmazonPage(tabAMAZON);
    BindAmazonEvents();
    BuildAzurePage(tabAzure);
    BindAzureEvents();
}

TFRMVYNClientIoT::~TFRMVYNClientIoT() {
    // A call under way is cancelled, so closing the window never waits for a slow server.
    AzureIoT->CancelHTTP();
    // The worker's lambda holds this and uses AzureIoT and the window, so it is joined before the
    // clients go.
    if (FAzureCall.joinable()) FAzureCall.join();
    // Their threads stop while the log they write to still exists.
    AmazonIoT.reset();
    AzureIoT.reset();
}

// Every control is placed by absolute coordinates on the page, with no layout.
void TFRMVYNClientIoT::BuildAmazonPage(QWidget* p) {
    AddLabel(p, "Label7", "Amazon AWS IoT Connection Parameters", 3, 10, true);
    OnClick(AddButton(p, "btnAmazonConnect", "Connect", 3, 47), [this] { btnAmazonConnectClick(); });
    OnClick(AddButton(p, "btnAmazonDisconnect", "Disconnect", 84, 47), [this] { btnAmazonDisconnectClick(); });
    txtAmazonEndpoint = AddEdit(p, "txtAmazonEndpoint", "<your amazon aws end point>", 176, 49, 289,
                                LabelAbove(p, "Label3", "AWS IoT Endpoint", 176, 49));
    txtAmazonClientId =
        AddEdit(p, "txtAmazonClientId", "", 471, 48, 121, LabelAbove(p, "Label4", "AWS IoT ClientId", 471, 48));

    // The item order (0 Certificate, 1 SignatureV4, 2 Custom) must match the switch in
    // btnAmazonConnectClick and the groups in cboAmazonAuthenticationChange.
    cboAmazonAuthentication = AddCombo(p, "cboAmazonAuthentication",
                                       {"Certificate", "SignatureV4", "Custom Authentication"}, 3, 91, 156,
                                       "AWS Authentication");
    LabelAbove(p, "Label21", "AWS Authentication", 3, 91)->setBuddy(cboAmazonAuthentication);
    // The signal fires only on a change, so the initial enabled state is set directly further
    // down.
    connect(cboAmazonAuthentication, &QComboBox::currentIndexChanged, this,
            [this] { Guarded([this] { cboAmazonAuthenticationChange(); }); });
    txtAmazonCertfile = AddEdit(p, "txtAmazonCertfile", "amazon-certificate.pem.crt", 176, 91, 202,
                                LabelAbove(p, "Label5", "AWS IoT Certfile", 176, 91));
    txtAmazonKeyFile = AddEdit(p, "txtAmazonKeyFile", "amazon-private.pem.key", 384, 91, 202,
                               LabelAbove(p, "Label6", "AWS IoT KeyFile", 384, 91));

    txtAmazonRegion =
        AddEdit(p, "txtAmazonRegion", "us-east-1", 176, 132, 80, LabelAbove(p, "Label24", "Region", 176, 132));
    txtAmazonAccessKey = AddEdit(p, "txtAmazonAccessKey", "<access key>", 262, 132, 163,
                                 LabelAbove(p, "Label25", "Access Key", 262, 132));
    // Secrets are typed into password fields, never shown.
    txtAmazonSecretKey = AddEdit(p, "txtAmazonSecretKey", "<secret key>", 431, 132, 186,
                                 LabelAbove(p, "Label26", "Secret Key", 431, 132));
    // Password echo mode keeps the typed secret hidden.
    txtAmazonSecretKey->setEchoMode(QLineEdit::Password);
    txtAmazonSessionToken = AddEdit(p, "txtAmazonSessionToken", "", 623, 132, 200,
                                    LabelAbove(p, "Label30", "Session Token", 623, 132));
    txtAmazonSessionToken->setEchoMode(QLineEdit::Password);

    txtAmazonParameters = AddEdit(p, "txtAmazonParameters", "/mqtt", 176, 175, 121,
                                  LabelAbove(p, "Label27", "Parameters", 176, 175));
    txtAmazonHeaders =
        AddEdit(p, "txtAmazonHeaders", "", 303, 175, 220, LabelAbove(p, "Label28", "Headers", 303, 175));
    LabelAbove(p, "Label29", "TCP / WebSockets", 529, 175);
    chkAmazonWebSockets = new QCheckBox("WebSockets", p);
    chkAmazonWebSockets->setObjectName("chkAmazonWebSockets");
    chkAmazonWebSockets->setAccessibleName("WebSockets");
    chkAmazonWebSockets->setChecked(true);
    chkAmazonWebSockets->move(529, 177);
    // Runs after all three groups exist; the combo's signal fired before it was connected, so
    // nothing else sets this state at start.
    cboAmazonAuthenticationChange();  // the certificate group enabled, the others not

    AddLabel(p, "Label8", "Subscribe / Publish ", 3, 204, true);
    OnClick(AddButton(p, "btnSubscribeAmazon", "Subscribe", 3, 226), [this] { btnSubscribeAmazonClick(); });
    OnClick(AddButton(p, "btnUnsubscribeAmazon", "UnSubscribe", 84, 226),
            [this] { btnUnsubscribeAmazonClick(); });
    // With no label, the hint text becomes the accessible name.
    txtChannelAmazon = AddEdit(p, "txtChannelAmazon", "vyn:test", 165, 228, 121, nullptr, "Channel name");
    AddLabel(p, "Label1", "Subscribe / UnSubscribe to custom channel to receive data OnEvent", 299, 230);
    OnClick(AddButton(p, "btnPublishAmazon", "Publish", 3, 258), [this] { btnPublishAmazonClick(); });
    txtPublishChannelAmazon =
        AddEdit(p, "txtPublishChannelAmazon", "vyn:test", 84, 260, 121, nullptr, "Channel Name");
    txtPublishMessageAmazon = AddEdit(p, "txtPublishMessageAmazon", "Hello World!", 211, 260, 121, nullptr,
                                      "Text to Broadcast to all clients subscribed");
    // Index 0 and 1 map to awsIoTQoS0 and awsIoTQoS1 in btnPublishAmazonClick.
    cboQoSAmazon = AddCombo(p, "cboQoSAmazon", {"QoSLevel0", "QoSLevel1"}, 338, 260, 106, {});
    QLabel* broadcast = AddLabel(p, "Label12", "Broadcast text to all clients subscribed to custom channel.", 462, 263);
    broadcast->setWordWrap(true);
    broadcast->setFixedWidth(360);

    AddLabel(p, "Label9", "Receive a notification when a ClientId connect, disconnects, subscribe...", 3, 306, true);
    // Pairs each button's object name and caption with the client member function it calls.
    struct Lifecycle {
        const char* name;
        const char* caption;
        void (TvynIoT_Amazon_MQTT_Client::*subscribe)(std::string_view);
    };
    const Lifecycle lifecycle[] = {
        {"btnSubscribeAmazonClientConnected", "Subscribe ClientId Connected",
         &TvynIoT_Amazon_MQTT_Client::Subscribe_ClientConnected},
        {"btnSubscribeAmazonClientDisconnected", "Subscribe ClientId Disconnected",
         &TvynIoT_Amazon_MQTT_Client::Subscribe_ClientDisconnected},
        {"btnSubscribeAmazonClientSubscribed", "Subscribe ClientId Subscribed",
         &TvynIoT_Amazon_MQTT_Client::Subscribe_ClientSubscribed},
        {"btnSubscribeAmazonClientUnSubscribed", "Subscribe ClientId UnSubscribed",
         &TvynIoT_Amazon_MQTT_Client::Subscribe_ClientUnSubscribed},
    };
    // Four buttons of 174 by 41 px, 180 px apart; e.g. i = 2 sits at x 363.
    for (int i = 0; i < 4; ++i) {
        // The member pointer is copied into the lambda, because the local array is gone once this
        // function returns.
        const auto subscribe = lifecycle[i].subscribe;
        // txtAmazonClientIdEvents is only created at the end of this function; the lambda reads
        // the member at click time, by which point it is set.
        OnClick(AddButton(p, lifecycle[i].name, lifecycle[i].caption, 3 + 180 * i, 328, 174, 41), [this, subscribe] {
            ((*AmazonIoT).*subscribe)(txtAmazonClientIdEvents->text().toStdString());
        });
    }
    auto* clientIdLabel = AddLabel(p, "Label2", "ClientId", 3, 384);
    txtAmazonClientIdEvents = AddEdit(p, "txtAmazonClientIdEvents", "", 51, 381, 126, clientIdLabel);
}

// brokerUp refers to a window member and is captured by reference. The destructor resets both
// clients while those members still exist.
void TFRMVYNClientIoT::BindConnectionEvents(TvynIoTMQTT_Client& client, const QString& broker, bool& brokerUp) {
    client.OnConnect = [this](TvynWSConnection&) { DoLog("#connected Socket"); };
    client.OnDisconnect = [this](TvynWSConnection&, int) { DoLog("#disconnected Socket"); };
    // The broker is connected only once it accepts the login; a refusal says why.
    client.OnMQTTConnect = [this, broker, &brokerUp](TvynWSConnection&, bool, int code, const std::string& reason,
                                                      const TvynWSMQTTCONNACKProperties&) {
        // A code of 0 means the broker accepted the login; any other code is logged with the
        // broker's reason.
        brokerUp = code == 0;
        DoLog(brokerUp ? "#connected " + broker
                       : "#refused by " + broker + ": " + QString::fromStdString(reason) + " (" +
                             QString::number(code) + ")");
    };
    client.OnMQTTDisconnect = [this, broker, &brokerUp](TvynWSConnection&, int, const std::string&,
                                                         const TvynWSMQTTDISCONNECTProperties&) {
        // exchange clears the flag and logs only when it was set, so a refused login is never
        // followed by a "#disconnected" line for the broker.
        if (std::exchange(brokerUp, false)) DoLog("#disconnected " + broker);
    };
    client.OnError = [this](TvynWSConnection&, const std::string& error) {
        // Error texts pass through MaskKnownSecrets before they are logged, as they do in
        // ShowException.
        DoLog("#error " + QString::fromStdString(MaskKnownSecrets(error)));
    };
    client.OnException = [this](TvynWSConnection*, const std::exception& e) {
        DoLog("#error " + QString::fromStdString(MaskKnownSecrets(e.what())));
    };
}

// Uses the same logging handlers as the Azure client, apart from the broker name and flag.
void TFRMVYNClientIoT::BindAmazonEvents() {
    TvynIoTAmazon_MQTT_Client& aws = *AmazonIoT;
    BindConnectionEvents(aws, "AWS IoT Broker", FAmazonBrokerUp);
    aws.OnMQTTPublish = [this](TvynWSConnection&, const std::string& topic, const std::string& text,
                               const TvynWSMQTTPublishProperties&) {
        DoLog("Received Message: " + QString::fromStdString(topic) + " " + QString::fromStdString(text));
    };
    aws.OnMQTTSubscribe = [this](TvynWSConnection&, std::uint16_t, const TvynWSSUBACKS&,
                                 const TvynWSMQTTSUBACKProperties&) { DoLog("#subscribed"); };
    aws.OnMQTTUnSubscribe = [this](TvynWSConnection&, std::uint16_t, const TvynWSUNSUBACKS&,
                                   const TvynWSMQTTUNSUBACKProperties&) { DoLog("#unsubscribed"); };
}

void TFRMVYNClientIoT::DoLog(const QString& text) { memoLog->appendPlainText(text); }

// Only std::exception is caught and shown; anything else still leaves the handler.
void TFRMVYNClientIoT::Guarded(const std::function<void()>& handler) {
    try {
        handler();
    } catch (const std::exception& e) {
        ShowException(QString::fromStdString(e.what()));
    }
}

void TFRMVYNClientIoT::ShowException(const QString& message) {
    const QString shown = QString::fromStdString(MaskKnownSecrets(message.toStdString()));
    // The box is opened without blocking; WA_DeleteOnClose deletes it when it is closed.
    auto* box = new QMessageBox(QMessageBox::Critical, windowTitle(), shown, QMessageBox::Ok, this);
    box->setObjectName("ExceptionMessage");
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->open();
}

void TFRMVYNClientIoT::OnClick(QPushButton* button, std::function<void()> handler) {
    // Every click handler runs inside Guarded.
    connect(button, &QPushButton::clicked, this, [this, handler = std::move(handler)] { Guarded(handler); });
}

// All three Enabled flags are cleared first, so only the chosen method stays on from one connect
// to the next.
void TFRMVYNClientIoT::btnAmazonConnectClick() {
    TvynIoTAmazon_MQTT_Client& aws = *AmazonIoT;
    aws.Amazon.Endpoint = Setting(txtAmazonEndpoint);
    aws.Amazon.ClientId = Setting(txtAmazonClientId);
    aws.Certificate.Enabled = false;
    aws.SignatureV4.Enabled = false;
    aws.CustomAuthentication.Enabled = false;
    // Index -1 (no choice) leaves all three methods off.
    switch (cboAmazonAuthentication->currentIndex()) {
    case 0:
        aws.Certificate.Enabled = true;
        aws.Certificate.CertFile = Setting(txtAmazonCertfile);
        aws.Certificate.KeyFile = Setting(txtAmazonKeyFile);
        break;
    case 1:
        aws.SignatureV4.Enabled = true;
        aws.SignatureV4.Region = Setting(txtAmazonRegion);
        aws.SignatureV4.AccessKey = Setting(txtAmazonAccessKey);
        aws.SignatureV4.SecretKey = Setting(txtAmazonSecretKey);
        aws.SignatureV4.SessionToken = Setting(txtAmazonSessionToken);
        break;
    case 2:
        aws.CustomAuthentication.Enabled = true;
        aws.CustomAuthentication.Parameters = Setting(txtAmazonParameters);
        aws.CustomAuthentication.Headers.SetText(Setting(txtAmazonHeaders));
        aws.CustomAuthentication.WebSockets = chkAmazonWebSockets->isChecked();
        break;
    }
    // The settings are applied here; the network connect goes on off the window's thread.
    aws.Start();
}

void TFRMVYNClientIoT::btnAmazonDisconnectClick() { AmazonIoT->SetActive(false); }

void TFRMVYNClientIoT::cboAmazonAuthenticationChange() {
    // The groups are in the same order as the combo items. Every group is disabled, then only the
    // chosen one is enabled.
    const std::initializer_list<QWidget*> groups[] = {
        {txtAmazonCertfile, txtAmazonKeyFile},
        {txtAmazonRegion, txtAmazonAccessKey, txtAmazonSecretKey, txtAmazonSessionToken},
        {txtAmazonParameters, txtAmazonHeaders, chkAmazonWebSockets},
    };
    for (const auto& group : groups)
        for (QWidget* w : group) w->setEnabled(false);
    const int chosen = cboAmazonAuthentication->currentIndex();
    // Index -1 enables no group.
    if (chosen >= 0 && chosen < 3)
        for (QWidget* w : groups[chosen]) w->setEnabled(true);
}

void TFRMVYNClientIoT::btnSubscribeAmazonClick() {
    // Subscriptions are always made at QoS 0.
    AmazonIoT->Subscribe(txtChannelAmazon->text().toStdString(), awsIoTQoS0);
}

void TFRMVYNClientIoT::btnUnsubscribeAmazonClick() { AmazonIoT->UnSubscribe(txtChannelAmazon->text().toStdString()); }

void TFRMVYNClientIoT::btnPublishAmazonClick() {
    const int item = cboQoSAmazon->currentIndex();
    // Any index other than 0 or 1 publishes nothing.
    if (item != 0 && item != 1) return;
    AmazonIoT->Publish(txtPublishChannelAmazon->text().toStdString(), txtPublishMessageAmazon->text().toStdString(),
                       item == 0 ? awsIoTQoS0 : awsIoTQoS1);
}

// ---- Azure page -----------------------------------------------------------------------------

void TFRMVYNClientIoT::BuildAzurePage(QWidget* p) {
    AddLabel(p, "Label10", "Azure IoT Connection Parameters", 11, 18, true);
    // The controls are read at click time, so edits made after an earlier connect take effect.
    OnClick(AddButton(p, "btnAzureConnect", "Connect", 11, 55), [this] {
        ReadAzureControls();
        AzureIoT->Start();  // the settings here, the network connect off the window's thread
    });
    OnClick(AddButton(p, "btnAzureDisconnect", "Disconnect", 92, 54), [this] {
        // A running HTTP call is cancelled before the client is deactivated.
        CancelAzureCall();
        AzureIoT->SetActive(false);
    });
    txtAzureIoTHub = AddEdit(p, "txtAzureIoTHub", "", 184, 57, 289, LabelAbove(p, "Label11", "Azure IoT Hub", 184, 57));
    txtAzureDeviceId =
        AddEdit(p, "txtAzureDeviceId", "", 479, 56, 121, LabelAbove(p, "Label15", "Azure DeviceId", 479, 56));
    // Item 0 is SAS and item 1 is Certificate, as cboAzureAuthenticationChange expects.
    cboAzureAuthentication =
        AddCombo(p, "cboAzureAuthentication", {"SAS", "Certificate"}, 11, 99, 156, "Azure Authentication");
    LabelAbove(p, "Label31", "Azure Authentication", 11, 99)->setBuddy(cboAzureAuthentication);
    connect(cboAzureAuthentication, &QComboBox::currentIndexChanged, this,
            [this] { Guarded([this] { cboAzureAuthenticationChange(); }); });
    txtAzureSecretKey = AddEdit(p, "txtAzureSecretKey", "", 184, 103, 289,
                                LabelAbove(p, "Label16", "Device Secret Key", 184, 103));
    txtAzureSecretKey->setEchoMode(QLineEdit::Password);
    txtAzureCertfile =
        AddEdit(p, "txtAzureCertfile", "", 184, 147, 202, LabelAbove(p, "Label13", "Azure IoT Certfile", 184, 147));
    txtAzureKeyFile =
        AddEdit(p, "txtAzureKeyFile", "", 392, 147, 202, LabelAbove(p, "Label14", "Azure IoT KeyFile", 392, 147));
    // Matches the initial SAS choice, since the change handler is not run here.
    txtAzureCertfile->setEnabled(false);
    txtAzureKeyFile->setEnabled(false);

    AddLabel(p, "Label17", "Device To Cloud / Cloud To Device", 11, 178, true);
    OnClick(AddButton(p, "btnAzureSubscribeCloudToDevice", "Subscribe", 11, 200),
            [this] { AzureIoT->Subscribe_CloudToDevice(); });
    OnClick(AddButton(p, "btnAzureUnsubscribeCloudToDevice", "UnSubscribe", 92, 200),
            [this] { AzureIoT->UnSubscribe_CloudToDevice(); });
    AddLabel(p, "Label18", "Subscribe / UnSubscribe to receive data from Cloud to Device.", 173, 205);
    OnClick(AddButton(p, "btnAzureSendDeviceToCloud", "Send", 11, 232), [this] { btnAzureSendDeviceToCloudClick(); });
    txtPublishMessageAzure = AddEdit(p, "txtPublishMessageAzure", "Hello World!", 92, 234, 121, nullptr,
                                     "Text to Broadcast to all clients subscribed");
    cboQoSAzure = AddCombo(p, "cboQoSAzure", {"QoSLevel0", "QoSLevel1"}, 219, 234, 106, {});
    AddLabel(p, "Label19", "Device sends a message to Azure IoT Hub", 331, 237)->setWordWrap(true);

    AddLabel(p, "Label20", "Device Twins", 11, 274, true);
    OnClick(AddButton(p, "btnAzureSubscribeDeviceTwins", "Subscribe", 11, 296),
            [this] { AzureIoT->Subscribe_DeviceTwins(); });
    OnClick(AddButton(p, "btnAzureUnSubscribeDeviceTwins", "UnSubscribe", 92, 296),
            [this] { AzureIoT->UnSubscribe_DeviceTwins(); });
    OnClick(AddButton(p, "btnAzureGetDeviceTwinsProperties", "Get Properties", 11, 328),
            [this] { AzureIoT->Get_DeviceTwinsProperties("GetDeviceTwinsProperties", azuIoTQoS0); });
    OnClick(AddButton(p, "btnAzureSetDeviceTwinsProperties", "Set Properties", 92, 327), [this] {
        AzureIoT->Set_DeviceTwinsProperties("SetDeviceTwinsProperties",
                                            txtAzureSetDeviceTwinsProperties->text().toStdString(), azuIoTQoS0);
    });
    txtAzureSetDeviceTwinsProperties =
        AddEdit(p, "txtAzureSetDeviceTwinsProperties", R"({"vyn":1})", 173, 329, 121, nullptr, "Text");

    AddLabel(p, "Label22", "Direct Method", 336, 274, true);
    OnClick(AddButton(p, "btnAzureSubscribeDirectMethod", "Subscribe", 336, 296),
            [this] { AzureIoT->Subscribe_DirectMethod(); });
    OnClick(AddButton(p, "btnAzureUnSubscribeDirectMethod", "UnSubscribe", 417, 296),
            [this] { AzureIoT->UnSubscribe_DirectMethod(); });
    OnClick(AddButton(p, "btnAzureRespondPublicMethod", "Respond ", 336, 328),
            [this] { btnAzureRespondPublicMethodClick(); });
    txtAzureRespondPublicMethodRequestId =
        AddEdit(p, "txtAzureRespondPublicMethodRequestId", "1", 416, 329, 37, nullptr, "RequestId");
    txtAzureRespondPublicMethodStatus =
        AddEdit(p, "txtAzureRespondPublicMethodStatus", "200", 458, 329, 37, nullptr, "Status");
    txtAzureRespondPublicMethodText = AddEdit(p, "txtAzureRespondPublicMethodText", "", 501, 329, 241, nullptr, "Text");
    QLabel* rule = AddLabel(p, "Label23",
                            "First, a device has to subscribe. To respond, the device sends a message, the request "
                            "ID must match the one in the request message, and status must be an integer.",
                            498, 279);
    rule->setWordWrap(true);
    // As tall as its wrapped text in the fonts at hand, ending above the response row.
    const int ruleHeight = std::max(39, rule->heightForWidth(271));
    rule->setGeometry(498, std::min(279, 327 - ruleHeight), 271, ruleHeight);

    AddLabel(p, "Label32", "Upload File", 11, 370, true);
    // Kept as members so that RunAzureCall can make these buttons its Cancel buttons.
    btnAzureFileUpload = AddButton(p, "btnAzureFileUpload", "Upload File", 11, 392);
    OnClick(btnAzureFileUpload, [this] { btnAzureFileUploadClick(); });
    // The bar stays hidden until the first progress report arrives.
    prgAzureUpload = new QProgressBar(p);
    prgAzureUpload->setObjectName("prgAzureUpload");
    prgAzureUpload->setAccessibleName("Upload progress");
    prgAzureUpload->setGeometry(11, 421, 225, 12);
    prgAzureUpload->setTextVisible(false);
    prgAzureUpload->hide();
    txtAzureKeyName = AddEdit(p, "txtAzureKeyName", "", 116, 391, 120,
                              LabelAbove(p, "Label33", "Key Name (for SAS Only)", 116, 391));
    AddLabel(p, "Label34", "Provisioning", 336, 370, true);
    btnAzureRegister = AddButton(p, "btnAzureProvisioningDeviceClientRegister", "Register", 336, 392);
    OnClick(btnAzureRegister, [this] { btnAzureProvisioningDeviceClientRegisterClick(); });
    txtAzureProvisioningScopeId =
        AddEdit(p, "txtAzureProvisioningScopeId", "", 432, 394, 120, LabelAbove(p, "Label35", "Scope Id", 432, 394));
    txtAzureProvisioningRegistrationId = AddEdit(p, "txtAzureProvisioningRegistrationId", "", 558, 394, 235,
                                                 LabelAbove(p, "Label36", "Registration Id", 558, 394));
}

void TFRMVYNClientIoT::BindAzureEvents() {
    TvynIoTAzure_MQTT_Client& azure = *AzureIoT;
    BindConnectionEvents(azure, "Azure IoT Broker", FAzureBrokerUp);
    // From the uploading thread: shown on the window's.
    azure.OnUploadProgress = [this](std::int64_t sent, std::int64_t total) {
        // The values are captured by copy and shown on the window's thread; ShowUploadProgress
        // drops reports that arrive after the call ends.
        QMetaObject::invokeMethod(this, [this, sent, total] { ShowUploadProgress(sent, total); }, Qt::QueuedConnection);
    };
    azure.OnMQTTPublish = [this](TvynWSConnection&, const std::string& topic, const std::string& text,
                                 const TvynWSMQTTPublishProperties&) {
        DoLog("Received Message: " + QString::fromStdString(topic) + " " + QString::fromStdString(text));
    };
    azure.OnMQTTSubscribe = [this](TvynWSConnection&, std::uint16_t, const TvynWSSUBACKS&,
                                   const TvynWSMQTTSUBACKProperties&) { DoLog("#subscribed"); };
    azure.OnMQTTUnSubscribe = [this](TvynWSConnection&, std::uint16_t, const TvynWSUNSUBACKS&,
                                     const TvynWSMQTTUNSUBACKProperties&) { DoLog("#unsubscribed"); };
}

// Copies every field whatever the chosen method; the Enabled flags are set by
// cboAzureAuthenticationChange instead. The certificate password is always cleared.
void TFRMVYNClientIoT::ReadAzureControls() {
    TvynIoTAzure_MQTT_Client& azure = *AzureIoT;
    azure.Azure.IoTHub = Setting(txtAzureIoTHub);
    azure.Azure.DeviceId = Setting(txtAzureDeviceId);
    azure.Certificate.CertFile = Setting(txtAzureCertfile);
    azure.Certificate.KeyFile = Setting(txtAzureKeyFile);
    azure.Certificate.Password.clear();
    azure.SAS.SecretKey = Setting(txtAzureSecretKey);
    azure.SAS.KeyName = Setting(txtAzureKeyName);
}

// Unlike the AWS page, the client's flags change as soon as the choice changes, not at connect.
void TFRMVYNClientIoT::cboAzureAuthenticationChange() {
    TvynIoTAzure_MQTT_Client& azure = *AzureIoT;
    azure.SAS.Enabled = false;
    azure.Certificate.Enabled = false;
    for (QWidget* w : {txtAzureSecretKey, txtAzureCertfile, txtAzureKeyFile}) w->setEnabled(false);
    // Index -1 leaves both methods off and every field disabled.
    switch (cboAzureAuthentication->currentIndex()) {
    case 0:
        txtAzureSecretKey->setEnabled(true);
        azure.SAS.Enabled = true;
        break;
    case 1:
        txtAzureCertfile->setEnabled(true);
        txtAzureKeyFile->setEnabled(true);
        azure.Certificate.Enabled = true;
        break;
    }
}

void TFRMVYNClientIoT::btnAzureSendDeviceToCloudClick() {
    const int item = cboQoSAzure->currentIndex();
    if (item != 0 && item != 1) return;
    AzureIoT->Send_DeviceToCloud(txtPublishMessageAzure->text().toStdString(), item == 0 ? azuIoTQoS0 : azuIoTQoS1);
}

void TFRMVYNClientIoT::btnAzureRespondPublicMethodClick() {
    bool ok = false;
    const QString statusText = txtAzureRespondPublicMethodStatus->text();
    // A non-integer throws, and Guarded shows it: "abc" gives "'abc' is not a valid integer
    // value".
    const int status = statusText.toInt(&ok);
    if (!ok) throw std::runtime_error("'" + statusText.toStdString() + "' is not a valid integer value");
    AzureIoT->RespondPublicMethod(txtAzureRespondPublicMethodRequestId->text().toStdString(), status,
                                  txtAzureRespondPublicMethodText->text().toStdString(), azuIoTQoS0);
}

// A non-null caller enters the busy state and nullptr leaves it; leaving needs FAzureCaller to
// have been set by an earlier entry.
void TFRMVYNClientIoT::SetAzureBusy(QPushButton* caller) {
    FAzureBusy = caller != nullptr;
    if (caller) {
        // No second call, and no option changes under the running one.
        QWidget* disconnect = tabAzure->findChild<QWidget*>("btnAzureDisconnect");
        for (QWidget* w : tabAzure->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
            // Widgets that are already disabled, such as the unchosen authentication fields, are
            // not recorded, so leaving the busy state does not enable them.
            if (w == caller || w == disconnect || !w->isEnabled()) continue;
            w->setEnabled(false);
            // QPointer becomes null if the widget is deleted, and the loop below skips it then.
            FDisabledWhileBusy.emplace_back(w);
        }
        FAzureCaller = caller;
        FAzureCallerText = caller->text();
        // The caller's click handler checks FAzureBusy first, so the same button now cancels.
        caller->setText("Cancel");
        caller->setAccessibleName("Cancel");
        setCursor(Qt::BusyCursor);
    } else {
        for (const QPointer<QWidget>& w : FDisabledWhileBusy)
            if (w) w->setEnabled(true);
        FDisabledWhileBusy.clear();
        FAzureCaller->setText(FAzureCallerText);
        FAzureCaller->setAccessibleName(FAzureCallerText);
        FAzureCaller = nullptr;
        prgAzureUpload->hide();
        unsetCursor();
    }
}

void TFRMVYNClientIoT::CancelAzureCall() {
    if (FAzureBusy) AzureIoT->CancelHTTP();
}

void TFRMVYNClientIoT::ShowUploadProgress(std::int64_t sent, std::int64_t total) {
    if (!FAzureBusy) return;  // a late report of a finished upload
    // Thousandths: the bar counts in int, a file may be larger.
    prgAzureUpload->setRange(0, 1000);
    // sent*1000 is computed in 64 bits: 250 MB of 1000 MB gives 250, a quarter of the bar. A total
    // of 0 shows 0.
    prgAzureUpload->setValue(total > 0 ? static_cast<int>(sent * 1000 / total) : 0);
    const QString text = MegaBytes(sent) + " of " + MegaBytes(total) + " sent";
    prgAzureUpload->setToolTip(text);
    prgAzureUpload->setAccessibleDescription(text);
    prgAzureUpload->show();
}

// Runs call on the worker thread, then shows done's result or the error on the window's thread.
// The worker is joined by the next call or by the destructor.
void TFRMVYNClientIoT::RunAzureCall(QPushButton* caller, std::function<QString()> call,
                                    std::function<void(const QString&)> done) {
    // A second call while one runs is ignored.
    if (FAzureBusy) return;
    // Opened here, so that a cancel before the thread reaches its first request holds too.
    auto scope = std::make_unique<TvynIdHTTP::TCancelScope>(AzureIoT->HTTPClient());
    SetAzureBusy(caller);
    if (FAzureCall.joinable()) FAzureCall.join();  // it has ended: its result was shown
    // The cancel scope moves into the worker, which owns it until call returns.
    FAzureCall = std::thread([this, call = std::move(call), done = std::move(done), scope = std::move(scope)]() mutable {
        QString result, error;
        try {
            result = call();
        } catch (const std::exception& e) {
            error = QString::fromStdString(e.what());
        }
        // The cancel scope ends on the worker before the result is posted back.
        scope.reset();
        QMetaObject::invokeMethod(
            this,
            [this, done, result, error] {
                // The busy state ends before done runs, so done sees the controls restored.
                SetAzureBusy(nullptr);
                if (error.isEmpty()) {
                    done(result);
                } else {
                    ShowException(error);
                }
            },
            Qt::QueuedConnection);
    });
}

// While a call runs, this button cancels it instead of starting another.
void TFRMVYNClientIoT::btnAzureFileUploadClick() {
    if (FAzureBusy) return CancelAzureCall();
    ReadAzureControls();
    // The file is chosen on the window's thread before any worker starts.
    const QString file = ChooseUploadFile();
    if (file.isEmpty()) return;
    prgAzureUpload->setValue(0);
    RunAzureCall(
        btnAzureFileUpload,
        [this, file] {
            // Runs on the worker; the path is returned so that done can log it.
            AzureIoT->UploadFile(file.toStdString(), false);
            return file;
        },
        [this](const QString& path) { DoLog("#upload file: " + path); });
}

void TFRMVYNClientIoT::btnAzureProvisioningDeviceClientRegisterClick() {
    if (FAzureBusy) return CancelAzureCall();
    ReadAzureControls();
    const std::string scope = Setting(txtAzureProvisioningScopeId);
    const std::string registration = Setting(txtAzureProvisioningRegistrationId);
    // Shared so that done can read on the window's thread what the worker wrote; done runs only
    // after the worker has posted it.
    auto state = std::make_shared<TvynIoT_Azure_OperationRegistrationState>();
    RunAzureCall(
        btnAzureRegister,
        [this, scope, registration, state] {
            std::unique_ptr<TvynIoT_Azure_OperationRegistrationState> read;
            const bool ok = AzureIoT->ProvisioningDeviceClient_Register(scope, registration, read, 10000);
            // When nothing was read, state keeps its defaults, and the status in the log line is
            // empty.
            if (read) *state = *read;
            const QString status = QString::fromStdString(state->Status);
            return ok ? "#Provisioning Register OK: " + status + " Hub: " + QString::fromStdString(state->AssignedHub) +
                            " DeviceId: " + QString::fromStdString(state->DeviceId)
                      : "#Provisioning Register Error: " + status;
        },
        [this, state](const QString& line) {
            DoLog(line);
            // The device connects where the service assigned it.
            if (state->Status != "assigned") return;
            // Fills only non-empty values, and the next Connect reads them through
            // ReadAzureControls.
            if (!state->AssignedHub.empty()) txtAzureIoTHub->setText(QString::fromStdString(state->AssignedHub));
            if (!state->DeviceId.empty()) txtAzureDeviceId->setText(QString::fromStdString(state->DeviceId));
        });
}
