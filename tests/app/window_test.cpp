// The window in a real (offscreen) Qt window: controls found by object name and through the
// accessibility tree, the handlers' effects on the AWS client, and, against mosquitto standing
// in for the endpoint, the exact log lines the client's events write.
#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTabWidget>
#include <set>

#include "FvynClientIoT.h"
#include "peers.h"

namespace {

using namespace std::chrono_literals;

template <class T>
T* Find(QWidget& w, const char* name) {
    T* found = w.findChild<T*>(name);
    if (!found) throw std::runtime_error(std::string("no control ") + name);
    return found;
}

QStringList LogLines(TFRMVYNClientIoT& w) {
    const QString text = Find<QPlainTextEdit>(w, "memoLog")->toPlainText();
    return text.isEmpty() ? QStringList{} : text.split('\n');
}

// Runs the window's event loop until the log holds `line` `count` times, or gives up.
bool WaitForLog(TFRMVYNClientIoT& w, const QString& line, int count = 1, std::chrono::milliseconds timeout = 10s) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        if (LogLines(w).count(line) >= count) return true;
        QApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return false;
}

void Click(TFRMVYNClientIoT& w, const char* button) { Find<QPushButton>(w, button)->click(); }

TEST(Window, StartsWithThePagesControlsAndDefaults) {
    TFRMVYNClientIoT w;
    EXPECT_EQ(w.windowTitle(), "VYN Client IoT");
    auto* tabs = Find<QTabWidget>(w, "PageControl1");
    ASSERT_EQ(tabs->count(), 2);
    EXPECT_EQ(tabs->tabText(0), "Amazon AWS");
    EXPECT_EQ(tabs->tabText(1), "Azure");
    EXPECT_EQ(tabs->currentIndex(), 0);
    EXPECT_TRUE(LogLines(w).isEmpty());

    struct EditCase {
        const char* name;
        const char* text;
        bool enabled;
        const char* hint;
    };
    const EditCase edits[] = {
        {"txtAmazonEndpoint", "<your amazon aws end point>", true, ""},
        {"txtAmazonClientId", "", true, ""},
        {"txtAmazonCertfile", "amazon-certificate.pem.crt", true, ""},
        {"txtAmazonKeyFile", "amazon-private.pem.key", true, ""},
        {"txtAmazonRegion", "us-east-1", false, ""},
        {"txtAmazonAccessKey", "<access key>", false, ""},
        {"txtAmazonSecretKey", "<secret key>", false, ""},
        {"txtAmazonSessionToken", "", false, ""},
        {"txtAmazonParameters", "/mqtt", false, ""},
        {"txtAmazonHeaders", "", false, ""},
        {"txtChannelAmazon", "vyn:test", true, "Channel name"},
        {"txtPublishChannelAmazon", "vyn:test", true, "Channel Name"},
        {"txtPublishMessageAmazon", "Hello World!", true, "Text to Broadcast to all clients subscribed"},
        {"txtAmazonClientIdEvents", "", true, ""},
    };
    for (const auto& e : edits) {
        SCOPED_TRACE(e.name);
        auto* edit = Find<QLineEdit>(w, e.name);
        EXPECT_EQ(edit->text(), e.text);
        EXPECT_EQ(edit->isEnabled(), e.enabled);
        EXPECT_EQ(edit->toolTip(), e.hint);
    }
    EXPECT_EQ(Find<QLineEdit>(w, "txtAmazonSecretKey")->echoMode(), QLineEdit::Password);
    EXPECT_EQ(Find<QLineEdit>(w, "txtAmazonSessionToken")->echoMode(), QLineEdit::Password);
    auto* auth = Find<QComboBox>(w, "cboAmazonAuthentication");
    EXPECT_EQ(auth->count(), 3);
    EXPECT_EQ(auth->itemText(2), "Custom Authentication");
    EXPECT_EQ(auth->currentIndex(), 0);
    EXPECT_FALSE(auth->isEditable());
    auto* qos = Find<QComboBox>(w, "cboQoSAmazon");
    EXPECT_EQ(qos->itemText(0), "QoSLevel0");
    EXPECT_EQ(qos->itemText(1), "QoSLevel1");
    EXPECT_EQ(qos->currentIndex(), 0);
    auto* ws = Find<QCheckBox>(w, "chkAmazonWebSockets");
    EXPECT_TRUE(ws->isChecked());
    EXPECT_FALSE(ws->isEnabled());
    EXPECT_EQ(Find<QPushButton>(w, "btnSubscribeAmazonClientUnSubscribed")->text(), "Subscribe ClientId UnSubscribed");
    EXPECT_FALSE(w.AmazonIoT->Active());
    EXPECT_EQ(w.AmazonIoT->Certificate.Version, vyn::tls1_2);
}

TEST(Window, AuthenticationComboOnlyEnablesItsGroup) {
    TFRMVYNClientIoT w;
    const std::vector<std::vector<const char*>> groups = {
        {"txtAmazonCertfile", "txtAmazonKeyFile"},
        {"txtAmazonRegion", "txtAmazonAccessKey", "txtAmazonSecretKey", "txtAmazonSessionToken"},
        {"txtAmazonParameters", "txtAmazonHeaders", "chkAmazonWebSockets"},
    };
    auto texts = [&] {
        QStringList out;
        for (auto* edit : w.findChildren<QLineEdit*>()) out << edit->text();
        return out;
    };
    const QStringList before = texts();
    auto* combo = Find<QComboBox>(w, "cboAmazonAuthentication");
    for (int chosen : {1, 2, 0, 2}) {
        combo->setCurrentIndex(chosen);
        for (int g = 0; g < 3; ++g)
            for (const char* name : groups[g]) EXPECT_EQ(Find<QWidget>(w, name)->isEnabled(), g == chosen) << name;
    }
    EXPECT_EQ(texts(), before);
    EXPECT_FALSE(w.AmazonIoT->SignatureV4.Enabled);  // options follow only on Connect
}

TEST(Window, ConnectCopiesTheChosenGroupIntoTheClient) {
    TFRMVYNClientIoT w;
    auto& aws = *w.AmazonIoT;
    auto set = [&](const char* name, const char* text) { Find<QLineEdit>(w, name)->setText(text); };
    set("txtAmazonEndpoint", "");  // nothing to connect to: the connect fails off the window's thread
    set("txtAmazonClientId", "device-7");
    set("txtAmazonSecretKey", "s3cret");
    set("txtAmazonHeaders", "x-token: abc");
    auto* combo = Find<QComboBox>(w, "cboAmazonAuthentication");

    combo->setCurrentIndex(1);
    Click(w, "btnAmazonConnect");
    EXPECT_EQ(aws.Amazon.ClientId, "device-7");
    EXPECT_EQ(aws.Amazon.Port, 8883);
    EXPECT_TRUE(aws.SignatureV4.Enabled);
    EXPECT_FALSE(aws.Certificate.Enabled);
    EXPECT_EQ(aws.SignatureV4.Region, "us-east-1");
    EXPECT_EQ(aws.SignatureV4.AccessKey, "<access key>");
    EXPECT_EQ(aws.SignatureV4.SecretKey, "s3cret");

    combo->setCurrentIndex(2);
    Find<QCheckBox>(w, "chkAmazonWebSockets")->setChecked(false);
    Click(w, "btnAmazonConnect");
    EXPECT_FALSE(aws.SignatureV4.Enabled);
    EXPECT_EQ(aws.SignatureV4.SecretKey, "s3cret");  // kept, only disabled
    EXPECT_TRUE(aws.CustomAuthentication.Enabled);
    EXPECT_EQ(aws.CustomAuthentication.Parameters, "/mqtt");
    EXPECT_EQ(aws.CustomAuthentication.Headers.Text(), "x-token: abc\r\n");
    EXPECT_FALSE(aws.CustomAuthentication.WebSockets);

    combo->setCurrentIndex(0);
    Click(w, "btnAmazonConnect");
    EXPECT_TRUE(aws.Certificate.Enabled);
    EXPECT_FALSE(aws.CustomAuthentication.Enabled);
    EXPECT_EQ(aws.Certificate.CertFile, "amazon-certificate.pem.crt");
    EXPECT_EQ(aws.Certificate.KeyFile, "amazon-private.pem.key");
    EXPECT_TRUE(LogLines(w).isEmpty());
}

TEST(Window, EveryControlIsFoundByRoleAndNameInTheAccessibilityTree) {
    TFRMVYNClientIoT w;
    w.show();
    std::set<std::pair<int, QString>> found;
    // On Linux Qt names a combo box after its current item and points to its label through the
    // "labelled by" relation, which screen readers read; a labelled control goes by its label.
    auto name = [](QAccessibleInterface* node) {
        const auto labels = node->relations(QAccessible::Label);
        return labels.isEmpty() ? node->text(QAccessible::Name) : labels.first().first->text(QAccessible::Name);
    };
    std::function<void(QAccessibleInterface*)> walk = [&](QAccessibleInterface* node) {
        if (!node) return;
        found.insert({node->role(), name(node)});
        for (int i = 0; i < node->childCount(); ++i) walk(node->child(i));
    };
    walk(QAccessible::queryAccessibleInterface(&w));
    const std::pair<int, QString> expected[] = {
        {QAccessible::PushButton, "Connect"},
        {QAccessible::PushButton, "Disconnect"},
        {QAccessible::EditableText, "AWS IoT Endpoint"},
        {QAccessible::EditableText, "AWS IoT ClientId"},
        {QAccessible::ComboBox, "AWS Authentication"},
        {QAccessible::EditableText, "AWS IoT Certfile"},
        {QAccessible::EditableText, "AWS IoT KeyFile"},
        {QAccessible::EditableText, "Region"},
        {QAccessible::EditableText, "Access Key"},
        {QAccessible::EditableText, "Secret Key"},
        {QAccessible::EditableText, "Session Token"},
        {QAccessible::EditableText, "Parameters"},
        {QAccessible::EditableText, "Headers"},
        {QAccessible::CheckBox, "WebSockets"},
        {QAccessible::PushButton, "Subscribe"},
        {QAccessible::PushButton, "UnSubscribe"},
        {QAccessible::EditableText, "Channel name"},
        {QAccessible::PushButton, "Publish"},
        {QAccessible::EditableText, "Channel Name"},
        {QAccessible::EditableText, "Text to Broadcast to all clients subscribed"},
        {QAccessible::ComboBox, "QoSLevel0"},  // no label: its current item
        {QAccessible::PushButton, "Subscribe ClientId Connected"},
        {QAccessible::PushButton, "Subscribe ClientId Disconnected"},
        {QAccessible::PushButton, "Subscribe ClientId Subscribed"},
        {QAccessible::PushButton, "Subscribe ClientId UnSubscribed"},
        {QAccessible::EditableText, "ClientId"},
        {QAccessible::EditableText, "Log"},
    };
    for (const auto& e : expected)
        EXPECT_TRUE(found.count(e)) << "role " << e.first << " name " << e.second.toStdString();

}

TEST(Window, AnExceptionInAHandlerIsShownAndTheWindowGoesOn) {
    TFRMVYNClientIoT w;
    w.show();
    // Without its transport the MQTT session cannot send, and says so.
    w.AmazonIoT->TCPClient().UnRegisterProtocol(w.AmazonIoT->MQTT());
    Click(w, "btnSubscribeAmazon");
    QApplication::processEvents();
    auto* box = w.findChild<QMessageBox*>("ExceptionMessage");
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->text(), "MQTT: no client attached; the packet cannot be sent.");
    EXPECT_TRUE(w.isVisible());
    EXPECT_TRUE(LogLines(w).isEmpty());
    box->close();
    Find<QComboBox>(w, "cboAmazonAuthentication")->setCurrentIndex(1);  // still usable
    EXPECT_TRUE(Find<QLineEdit>(w, "txtAmazonRegion")->isEnabled());
}

// mosquitto's TLS listener (client certificates of the test CA) standing in for the endpoint.
TEST(WindowWithBroker, LogLinesOfAConnectedSession) {
    ::setenv("SSL_CERT_FILE", (vyn::test::Certs() + "/ca.pem").c_str(), 1);
    vyn::test::Broker broker = vyn::test::StartMosquitto();
    TFRMVYNClientIoT w;
    w.show();
    w.AmazonIoT->Amazon.Port = broker.tls;  // the window never sets the port
    Find<QLineEdit>(w, "txtAmazonEndpoint")->setText("localhost");
    Find<QLineEdit>(w, "txtAmazonCertfile")->setText(QString::fromStdString(vyn::test::Certs() + "/client.pem"));
    Find<QLineEdit>(w, "txtAmazonKeyFile")->setText(QString::fromStdString(vyn::test::Certs() + "/client.key"));
    Click(w, "btnAmazonConnect");
    ASSERT_TRUE(WaitForLog(w, "#connected AWS IoT Broker")) << LogLines(w).join("|").toStdString();

    Click(w, "btnSubscribeAmazon");
    ASSERT_TRUE(WaitForLog(w, "#subscribed"));
    Click(w, "btnPublishAmazon");
    ASSERT_TRUE(WaitForLog(w, "Received Message: vyn:test Hello World!"));
    Find<QComboBox>(w, "cboQoSAmazon")->setCurrentIndex(1);
    Find<QLineEdit>(w, "txtPublishMessageAmazon")->setText("x y");
    Click(w, "btnPublishAmazon");
    ASSERT_TRUE(WaitForLog(w, "Received Message: vyn:test x y"));
    for (const char* button : {"btnSubscribeAmazonClientConnected", "btnSubscribeAmazonClientDisconnected",
                               "btnSubscribeAmazonClientSubscribed", "btnSubscribeAmazonClientUnSubscribed"})
        Click(w, button);
    ASSERT_TRUE(WaitForLog(w, "#subscribed", 5));
    Click(w, "btnUnsubscribeAmazon");
    ASSERT_TRUE(WaitForLog(w, "#unsubscribed"));
    Click(w, "btnAmazonDisconnect");
    ASSERT_TRUE(WaitForLog(w, "#disconnected Socket"));
    ASSERT_TRUE(WaitForLog(w, "#disconnected AWS IoT Broker"));
    const QStringList expected = {
        "#connected Socket",
        "#connected AWS IoT Broker",
        "#subscribed",
        "Received Message: vyn:test Hello World!",
        "Received Message: vyn:test x y",
        "#subscribed",
        "#subscribed",
        "#subscribed",
        "#subscribed",
        "#unsubscribed",
    };
    const QStringList lines = LogLines(w);
    EXPECT_EQ(lines.mid(0, expected.size()), expected) << lines.join("|").toStdString();
    EXPECT_EQ(lines.size(), expected.size() + 2) << lines.join("|").toStdString();
}

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
