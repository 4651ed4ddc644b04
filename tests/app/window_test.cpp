// The window in a real (offscreen) Qt window: controls found by object name and through the
// accessibility tree, the handlers' effects on the AWS client, and, against mosquitto standing
// in for the endpoint, the exact log lines the client's events write.
#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTabWidget>
#include <fstream>
#include <set>

#include "FvynClientIoT.h"
#include "peers.h"

namespace {

using namespace std::chrono_literals;

// Looks a control up by object name anywhere below `w` (findChild searches recursively). A missing
// control throws an error that names it, so the test fails with that name instead of dereferencing
// null; gtest reports an exception escaping a test body as a failure.
template <class T>
T* Find(QWidget& w, const char* name) {
    T* found = w.findChild<T*>(name);
    if (!found) throw std::runtime_error(std::string("no control ") + name);
    return found;
}

// An empty log gives an empty list on purpose, because splitting an empty QString yields one empty
// entry, and isEmpty checks on the log would then fail.
QStringList LogLines(TFRMVYNClientIoT& w) {
    const QString text = Find<QPlainTextEdit>(w, "memoLog")->toPlainText();
    return text.isEmpty() ? QStringList{} : text.split('\n');
}

// Runs the window's event loop until the log holds `line` `count` times, or gives up.
bool WaitForLog(TFRMVYNClientIoT& w, const QString& line, int count = 1, std::chrono::milliseconds timeout = 10s) {
    // The deadline is fixed once, so the wait ends after `timeout` however long each event pass
    // takes.
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        // count compares whole lines exactly, so a line that only contains `line` does not count;
        // with count 3, three equal lines must be present.
        if (LogLines(w).count(line) >= count) return true;
        // The test runs on the window's thread, so lines the client's events queue from other
        // threads reach the log only while events are processed here; each pass takes at most 20
        // ms before the log is checked again.
        QApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return false;
}

// click() emits clicked at once, so the button's handler has finished when Click returns; work it
// starts elsewhere may still be running.
void Click(TFRMVYNClientIoT& w, const char* button) { Find<QPushButton>(w, button)->click(); }

// Only the certificate group and the always-on fields start enabled, which matches combo index 0.
TEST(Window, StartsWithThePagesControlsAndDefaults) {
    TFRMVYNClientIoT w;
    EXPECT_EQ(w.windowTitle(), "VYN Client IoT");
    auto* tabs = Find<QTabWidget>(w, "PageControl1");
    ASSERT_EQ(tabs->count(), 2);
    EXPECT_EQ(tabs->tabText(0), "Amazon AWS");
    EXPECT_EQ(tabs->tabText(1), "Azure");
    EXPECT_EQ(tabs->currentIndex(), 0);
    EXPECT_TRUE(LogLines(w).isEmpty());

    // One expected line edit: its text, whether it is enabled, and its tooltip, where an empty
    // hint means no tooltip.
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
    // SCOPED_TRACE puts the edit's name on every failure inside this pass of the loop.
    for (const auto& e : edits) {
        SCOPED_TRACE(e.name);
        auto* edit = Find<QLineEdit>(w, e.name);
        EXPECT_EQ(edit->text(), e.text);
        EXPECT_EQ(edit->isEnabled(), e.enabled);
        EXPECT_EQ(edit->toolTip(), e.hint);
    }
    EXPECT_EQ(Find<QLineEdit>(w, "txtAmazonSecretKey")->echoMode(), QLineEdit::Password);
    EXPECT_EQ(Find<QLineEdit>(w, "txtAmazonSessionToken")->echoMode(), QLineEdit::Password);
    // Index 0 is the default authentication, whose group is the only one enabled above.
    auto* auth = Find<QComboBox>(w, "cboAmazonAuthentication");
    EXPECT_EQ(auth->count(), 3);
    EXPECT_EQ(auth->itemText(2), "Custom Authentication");
    EXPECT_EQ(auth->currentIndex(), 0);
    EXPECT_FALSE(auth->isEditable());
    auto* qos = Find<QComboBox>(w, "cboQoSAmazon");
    EXPECT_EQ(qos->itemText(0), "QoSLevel0");
    EXPECT_EQ(qos->itemText(1), "QoSLevel1");
    EXPECT_EQ(qos->currentIndex(), 0);
    // The WebSockets box starts checked but disabled, since it belongs to the group of index 2.
    auto* ws = Find<QCheckBox>(w, "chkAmazonWebSockets");
    EXPECT_TRUE(ws->isChecked());
    EXPECT_FALSE(ws->isEnabled());
    EXPECT_EQ(Find<QPushButton>(w, "btnSubscribeAmazonClientUnSubscribed")->text(), "Subscribe ClientId UnSubscribed");
    // Building the window connects nothing.
    EXPECT_FALSE(w.AmazonIoT->Active());
    EXPECT_EQ(w.AmazonIoT->Certificate.Version, vyn::tls1_2);
}

TEST(Window, AuthenticationComboOnlyEnablesItsGroup) {
    TFRMVYNClientIoT w;
    // Groups are listed in combo index order: group g must be enabled exactly when g is the chosen
    // index.
    const std::vector<std::vector<const char*>> groups = {
        {"txtAmazonCertfile", "txtAmazonKeyFile"},
        {"txtAmazonRegion", "txtAmazonAccessKey", "txtAmazonSecretKey", "txtAmazonSessionToken"},
        {"txtAmazonParameters", "txtAmazonHeaders", "chkAmazonWebSockets"},
    };
    // Every line edit's text in the window, taken before and after the combo changes, to show that
    // switching groups clears or rewrites no field.
    auto texts = [&] {
        QStringList out;
        for (auto* edit : w.findChildren<QLineEdit*>()) out << edit->text();
        return out;
    };
    const QStringList before = texts();
    auto* combo = Find<QComboBox>(w, "cboAmazonAuthentication");
    // The order 1, 2, 0, 2 tests leaving each group, coming back to the default, and choosing the
    // same group twice, not only moving away from the defaults.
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

    // The values are read right after Click returns, so the handler copies the fields into the
    // client on the window's thread before any connect work goes elsewhere.
    combo->setCurrentIndex(1);
    Click(w, "btnAmazonConnect");
    EXPECT_EQ(aws.Amazon.ClientId, "device-7");
    // The port is 8883 even though the window has no port field.
    EXPECT_EQ(aws.Amazon.Port, 8883);
    EXPECT_TRUE(aws.SignatureV4.Enabled);
    EXPECT_FALSE(aws.Certificate.Enabled);
    EXPECT_EQ(aws.SignatureV4.Region, "us-east-1");
    // The untouched placeholder text is copied as it is; Connect does not check it.
    EXPECT_EQ(aws.SignatureV4.AccessKey, "<access key>");
    EXPECT_EQ(aws.SignatureV4.SecretKey, "s3cret");

    combo->setCurrentIndex(2);
    Find<QCheckBox>(w, "chkAmazonWebSockets")->setChecked(false);
    Click(w, "btnAmazonConnect");
    EXPECT_FALSE(aws.SignatureV4.Enabled);
    EXPECT_EQ(aws.SignatureV4.SecretKey, "s3cret");  // kept, only disabled
    EXPECT_TRUE(aws.CustomAuthentication.Enabled);
    EXPECT_EQ(aws.CustomAuthentication.Parameters, "/mqtt");
    // The headers field is stored as a list, and its text comes back with a CRLF after each line,
    // so "x-token: abc" reads "x-token: abc\r\n".
    EXPECT_EQ(aws.CustomAuthentication.Headers.Text(), "x-token: abc\r\n");
    // Unchecking the box before Connect is what gives false here.
    EXPECT_FALSE(aws.CustomAuthentication.WebSockets);

    combo->setCurrentIndex(0);
    Click(w, "btnAmazonConnect");
    EXPECT_TRUE(aws.Certificate.Enabled);
    EXPECT_FALSE(aws.CustomAuthentication.Enabled);
    EXPECT_EQ(aws.Certificate.CertFile, "amazon-certificate.pem.crt");
    EXPECT_EQ(aws.Certificate.KeyFile, "amazon-private.pem.key");
    // No events are processed in this test, so nothing queued by the failing connects reaches the
    // log before this check.
    EXPECT_TRUE(LogLines(w).isEmpty());
}

TEST(Window, EveryControlIsFoundByRoleAndNameInTheAccessibilityTree) {
    TFRMVYNClientIoT w;
    w.show();
    // A set of (role, name) pairs: equal pairs collapse, so this test checks that each control is
    // there, not how many there are.
    std::set<std::pair<int, QString>> found;
    // On Linux Qt names a combo box after its current item and points to its label through the
    // "labelled by" relation, which screen readers read; a labelled control goes by its label.
    auto name = [](QAccessibleInterface* node) {
        // The first "labelled by" relation wins; each relation is a pair whose first member is the
        // label's interface.
        const auto labels = node->relations(QAccessible::Label);
        return labels.isEmpty() ? node->text(QAccessible::Name) : labels.first().first->text(QAccessible::Name);
    };
    // std::function gives the lambda a name it can call itself by, which a plain auto lambda
    // cannot do.
    std::function<void(QAccessibleInterface*)> walk = [&](QAccessibleInterface* node) {
        // child(i) can return null, which ends that branch instead of crashing.
        if (!node) return;
        found.insert({node->role(), name(node)});
        for (int i = 0; i < node->childCount(); ++i) walk(node->child(i));
    };
    walk(QAccessible::queryAccessibleInterface(&w));
    // "Channel name" and "Channel Name" differ only in case and are compared exactly, so both
    // edits must appear under their own names.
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
    // Only presence is checked; extra nodes in the tree are ignored.
    for (const auto& e : expected)
        EXPECT_TRUE(found.count(e)) << "role " << e.first << " name " << e.second.toStdString();

}

// In the fonts this platform has, no label on either page needs more room than its box, and a
// screen reader gets its whole text.
TEST(Window, EveryLabelShowsItsWholeText) {
    TFRMVYNClientIoT w;
    w.show();
    auto* tabs = Find<QTabWidget>(w, "PageControl1");
    for (int page = 0; page < tabs->count(); ++page) {
        // Layout of a page that has just become current is applied only during event processing,
        // so sizes are read after processEvents.
        tabs->setCurrentIndex(page);
        QApplication::processEvents();
        for (QLabel* label : tabs->widget(page)->findChildren<QLabel*>()) {
            SCOPED_TRACE(label->objectName().toStdString() + ": " + label->text().toStdString());
            const QSize box = label->size();
            // A word-wrapped label may be as wide as its box, so only the height needed for that
            // width counts; any other label needs its whole size hint.
            const QSize needed = label->wordWrap() ? QSize(box.width(), label->heightForWidth(box.width()))
                                                   : label->sizeHint();
            EXPECT_LE(needed.width(), box.width());
            EXPECT_LE(needed.height(), box.height());
            // geometry() is in the parent's coordinates, so it must lie inside the parent's own
            // rect.
            EXPECT_TRUE(label->parentWidget()->rect().contains(label->geometry())) << "outside its page";
            QAccessibleInterface* node = QAccessible::queryAccessibleInterface(label);
            ASSERT_NE(node, nullptr);
            EXPECT_EQ(node->text(QAccessible::Name), label->text());
        }
    }
}

TEST(Window, AnExceptionInAHandlerIsShownAndTheWindowGoesOn) {
    TFRMVYNClientIoT w;
    w.show();
    // Without its transport the MQTT session cannot send, and says so.
    w.AmazonIoT->TCPClient().UnRegisterProtocol(w.AmazonIoT->MQTT());
    Click(w, "btnSubscribeAmazon");
    // A single event pass is enough for the handler's error to be shown in the box named
    // "ExceptionMessage".
    QApplication::processEvents();
    auto* box = w.findChild<QMessageBox*>("ExceptionMessage");
    ASSERT_NE(box, nullptr);
    // The box shows the exception's text word for word.
    EXPECT_EQ(box->text(), "MQTT: no client attached; the packet cannot be sent.");
    EXPECT_TRUE(w.isVisible());
    EXPECT_TRUE(LogLines(w).isEmpty());
    box->close();
    // The window still answers: the combo enables its group as before.
    Find<QComboBox>(w, "cboAmazonAuthentication")->setCurrentIndex(1);  // still usable
    EXPECT_TRUE(Find<QLineEdit>(w, "txtAmazonRegion")->isEnabled());
}

// mosquitto's TLS listener (client certificates of the test CA) standing in for the endpoint.
TEST(WindowWithBroker, LogLinesOfAConnectedSession) {
    ::setenv("SSL_CERT_FILE", (vyn::test::Certs() + "/ca.pem").c_str(), 1);
    // The broker object gives the ports used in these tests: tls, tlsAuth and plain.
    vyn::test::Broker broker = vyn::test::StartMosquitto();
    TFRMVYNClientIoT w;
    w.show();
    w.AmazonIoT->Amazon.Port = broker.tls;  // the window never sets the port
    Find<QLineEdit>(w, "txtAmazonEndpoint")->setText("localhost");
    Find<QLineEdit>(w, "txtAmazonCertfile")->setText(QString::fromStdString(vyn::test::Certs() + "/client.pem"));
    Find<QLineEdit>(w, "txtAmazonKeyFile")->setText(QString::fromStdString(vyn::test::Certs() + "/client.key"));
    Click(w, "btnAmazonConnect");
    // On failure the whole log is printed, joined by "|", to show what was written instead.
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
    // Five in all: the first Subscribe plus the four client-event buttons.
    ASSERT_TRUE(WaitForLog(w, "#subscribed", 5));
    Click(w, "btnUnsubscribeAmazon");
    ASSERT_TRUE(WaitForLog(w, "#unsubscribed"));
    Click(w, "btnAmazonDisconnect");
    // Both disconnect lines are awaited, in no fixed order, before the log is read.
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
    // The first ten lines must be exactly these, in this order.
    EXPECT_EQ(lines.mid(0, expected.size()), expected) << lines.join("|").toStdString();
    // Two lines follow them, the two disconnect lines awaited above, so no other line was written.
    EXPECT_EQ(lines.size(), expected.size() + 2) << lines.join("|").toStdString();
}

// The AWS page's certificate mode aimed at `port` of the local host.
void AimAmazonAt(TFRMVYNClientIoT& w, int port, const QString& endpoint = "localhost") {
    // The port goes straight into the client, since the window has no field for it.
    w.AmazonIoT->Amazon.Port = port;
    Find<QLineEdit>(w, "txtAmazonEndpoint")->setText(endpoint);
    Find<QLineEdit>(w, "txtAmazonCertfile")->setText(QString::fromStdString(vyn::test::Certs() + "/client.pem"));
    Find<QLineEdit>(w, "txtAmazonKeyFile")->setText(QString::fromStdString(vyn::test::Certs() + "/client.key"));
}

// Waits for a log line that starts with `prefix`; returns it, or an empty text.
QString WaitForLogStartingWith(TFRMVYNClientIoT& w, const QString& prefix) {
    // Returns the first matching line in log order; on timeout an empty QString, which then fails
    // each caller's contains check, since every expected text is non-empty.
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < end) {
        for (const QString& line : LogLines(w))
            if (line.startsWith(prefix)) return line;
        QApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return {};
}

// A broker that refuses the login: the socket lines, the refusal with its reason, and no line
// that calls the broker connected.
TEST(WindowWithBroker, ARefusedLoginIsLoggedAsARefusal) {
    ::setenv("SSL_CERT_FILE", (vyn::test::Certs() + "/ca.pem").c_str(), 1);
    vyn::test::Broker broker = vyn::test::StartMosquitto();
    TFRMVYNClientIoT w;
    w.show();
    // The tlsAuth listener refuses the login; the endpoint is given with blanks and a tab around
    // it, and the expected refusal line shows the connect still reaches the broker.
    AimAmazonAt(w, broker.tlsAuth, "  localhost \t");  // blanks around a pasted setting do no harm
    Click(w, "btnAmazonConnect");
    // The refusal line carries the broker's reason and its code, 5.
    ASSERT_TRUE(WaitForLog(w, "#refused by AWS IoT Broker: Connection Refused, not authorized (5)"))
        << LogLines(w).join("|").toStdString();
    ASSERT_TRUE(WaitForLog(w, "#disconnected Socket")) << LogLines(w).join("|").toStdString();
    const QStringList lines = LogLines(w);
    // The TLS socket comes up before the refusal, so the socket line is first.
    EXPECT_EQ(lines.first(), "#connected Socket");
    EXPECT_FALSE(lines.contains("#connected AWS IoT Broker")) << lines.join("|").toStdString();
    EXPECT_FALSE(lines.contains("#disconnected AWS IoT Broker")) << lines.join("|").toStdString();
}

// Each way a connect fails reaches the log with the library's own words.
TEST(WindowWithBroker, EveryConnectionFailureIsLogged) {
    ::setenv("SSL_CERT_FILE", (vyn::test::Certs() + "/ca.pem").c_str(), 1);
    // One broker serves every case; each case gets a new window, so no state carries from one to
    // the next.
    vyn::test::Broker broker = vyn::test::StartMosquitto();
    struct Case {
        const char* what;
        int port;
        QString endpoint, certFile, expected;
    };
    const QString certs = QString::fromStdString(vyn::test::Certs());
    // FreePort gives a port nothing listens on; a URL scheme makes the host name unresolvable; a
    // missing certificate file is named in the error; the plain listener cannot complete TLS.
    const Case cases[] = {
        {"nothing listens", vyn::test::FreePort(), "localhost", certs + "/client.pem", "Connection refused"},
        {"a host typed as a URL", broker.tls, "https://localhost", certs + "/client.pem", "Could not resolve host"},
        {"no such certificate file", broker.tls, "localhost", "/nonexistent/client.pem", "/nonexistent/client.pem"},
        {"TLS to a plain listener", broker.plain, "localhost", certs + "/client.pem", "TLS"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TFRMVYNClientIoT w;
        w.show();
        AimAmazonAt(w, c.port, c.endpoint);
        Find<QLineEdit>(w, "txtAmazonCertfile")->setText(c.certFile);
        Click(w, "btnAmazonConnect");
        // Takes the first "#error " line and checks it for the library's words from the case.
        const QString line = WaitForLogStartingWith(w, "#error ");
        EXPECT_TRUE(line.contains(c.expected)) << LogLines(w).join("|").toStdString();
        EXPECT_FALSE(LogLines(w).contains("#connected AWS IoT Broker"));
    }
}

// Connect, Connect, Disconnect while the server keeps the TLS handshake waiting: nothing
// connects afterwards.
TEST(WindowWithBroker, DisconnectCancelsEveryPendingConnect) {
    // The peer accepts connections but never answers the TLS handshake, so each connect stays
    // pending.
    vyn::test::Peer silent = vyn::test::StartPythonPeer("tls-echo.py", {"--silent"});
    // Counts connections the peer has logged as opened, waiting up to `within` for at least `n` of
    // them.
    const auto connections = [&](std::size_t n, std::chrono::milliseconds within) {
        return silent.process->WaitForLogCount("\"ev\": \"open\"", n, within);
    };
    ASSERT_TRUE(connections(1, 5s));  // the start-up probe
    TFRMVYNClientIoT w;
    w.show();
    AimAmazonAt(w, silent.port);
    Click(w, "btnAmazonConnect");
    Click(w, "btnAmazonConnect");
    // At least one connect beyond the probe has reached the peer.
    ASSERT_TRUE(connections(2, 5s));
    Click(w, "btnAmazonDisconnect");
    // For 1.5 s after Disconnect no further connection opens: no pending connect starts late.
    EXPECT_FALSE(connections(3, 1500ms)) << silent.process->Log();
    EXPECT_FALSE(w.AmazonIoT->Active());
}

// ---- Azure page -----------------------------------------------------------------------------

const char kDeviceKey[] = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";

// Polls for the box named "ExceptionMessage" while processing events. Callers delete a box once
// checked, because close() only hides it and findChild would find the old box on the next wait.
QMessageBox* WaitForMessageBox(TFRMVYNClientIoT& w) {
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < end) {
        if (auto* box = w.findChild<QMessageBox*>("ExceptionMessage")) return box;
        QApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return nullptr;
}

// On this page the combo changes the client's options at once, not on Connect.
TEST(WindowAzure, DefaultsAndTheAuthenticationComboChangingTheClientAtOnce) {
    TFRMVYNClientIoT w;
    auto& azure = *w.AzureIoT;
    EXPECT_TRUE(azure.SAS.Enabled);
    EXPECT_FALSE(azure.Certificate.Enabled);
    EXPECT_EQ(Find<QLineEdit>(w, "txtAzureSetDeviceTwinsProperties")->text(), R"({"vyn":1})");
    EXPECT_EQ(Find<QLineEdit>(w, "txtAzureRespondPublicMethodRequestId")->toolTip(), "RequestId");
    EXPECT_EQ(Find<QLineEdit>(w, "txtAzureRespondPublicMethodStatus")->text(), "200");
    // The caption's trailing space is part of the expected text.
    EXPECT_EQ(Find<QPushButton>(w, "btnAzureRespondPublicMethod")->text(), "Respond ");
    EXPECT_EQ(Find<QLineEdit>(w, "txtAzureSecretKey")->echoMode(), QLineEdit::Password);
    EXPECT_TRUE(Find<QLineEdit>(w, "txtAzureSecretKey")->isEnabled());
    EXPECT_FALSE(Find<QLineEdit>(w, "txtAzureCertfile")->isEnabled());
    Find<QComboBox>(w, "cboAzureAuthentication")->setCurrentIndex(1);
    EXPECT_FALSE(azure.SAS.Enabled);
    EXPECT_TRUE(azure.Certificate.Enabled);
    EXPECT_FALSE(Find<QLineEdit>(w, "txtAzureSecretKey")->isEnabled());
    EXPECT_TRUE(Find<QLineEdit>(w, "txtAzureKeyFile")->isEnabled());
    EXPECT_TRUE(Find<QLineEdit>(w, "txtAzureKeyName")->isEnabled());
}

TEST(WindowAzure, AStatusThatIsNotAnIntegerStopsTheResponse) {
    TFRMVYNClientIoT w;
    w.show();
    Find<QLineEdit>(w, "txtAzureRespondPublicMethodStatus")->setText("abc");
    Click(w, "btnAzureRespondPublicMethod");
    QMessageBox* box = WaitForMessageBox(w);
    ASSERT_NE(box, nullptr);
    // The status field is parsed as an integer before anything is sent; "abc" stops the response,
    // and the log stays empty.
    EXPECT_EQ(box->text(), "'abc' is not a valid integer value");
    EXPECT_TRUE(LogLines(w).isEmpty());
}

TEST(WindowAzure, UploadAndRegisterRunOffTheWindowThreadAndLogTheirLines) {
    ::setenv("SSL_CERT_FILE", (vyn::test::Certs() + "/ca.pem").c_str(), 1);
    vyn::test::AzureRest rest(kDeviceKey);
    TFRMVYNClientIoT w;
    w.show();
    // The fake REST service serves both the hub and provisioning, at the same host and port.
    const QString hub = "localhost:" + QString::number(rest.service.port);
    Find<QLineEdit>(w, "txtAzureIoTHub")->setText(hub);
    Find<QLineEdit>(w, "txtAzureDeviceId")->setText("dev1");
    Find<QLineEdit>(w, "txtAzureSecretKey")->setText(kDeviceKey);
    w.AzureIoT->Azure.ProvisioningHost = hub.toStdString();  // the page has no field for it

    w.ChooseUploadFile = [] { return QString(); };  // cancelled: nothing happens
    Click(w, "btnAzureFileUpload");
    // A cancelled file choice starts nothing, so the page is not busy.
    EXPECT_FALSE(w.AzureBusy());
    const QString file = QString::fromStdString(vyn::test::TempDir("gui-upload") + "/page.txt");
    std::ofstream(file.toStdString()) << "from the page";
    w.ChooseUploadFile = [&] { return file; };
    Click(w, "btnAzureFileUpload");
    // The upload runs off the window's thread: busy right after Click returns, and Register stays
    // disabled until the upload ends.
    EXPECT_TRUE(w.AzureBusy());
    EXPECT_FALSE(Find<QPushButton>(w, "btnAzureProvisioningDeviceClientRegister")->isEnabled());
    ASSERT_TRUE(WaitForLog(w, "#upload file: " + file)) << LogLines(w).join("|").toStdString();
    // Register is enabled again once the upload has ended and logged its line.
    EXPECT_TRUE(Find<QPushButton>(w, "btnAzureProvisioningDeviceClientRegister")->isEnabled());
    Click(w, "btnAzureFileUpload");  // the blob exists: refused, shown, not logged
    QMessageBox* box = WaitForMessageBox(w);
    ASSERT_NE(box, nullptr);
    EXPECT_TRUE(box->text().startsWith("HTTP/1.1 409")) << box->text().toStdString();
    box->close();
    // Deleted so the next WaitForMessageBox cannot find this box again.
    delete box;

    auto* progress = Find<QProgressBar>(w, "prgAzureUpload");
    EXPECT_EQ(progress->value(), progress->maximum());
    // The file holds 13 bytes, which shows as 0.0 MB to one decimal, for both the sent size and
    // the total.
    EXPECT_EQ(progress->toolTip(), "0.0 MB of 0.0 MB sent");

    Find<QLineEdit>(w, "txtAzureProvisioningScopeId")->setText("0ne00000000");
    Find<QLineEdit>(w, "txtAzureProvisioningRegistrationId")->setText("dev-ok");
    Click(w, "btnAzureProvisioningDeviceClientRegister");
    // The fake service assigns this hub and device id for "dev-ok".
    ASSERT_TRUE(WaitForLog(w, "#Provisioning Register OK: assigned Hub: hub.example.net DeviceId: dev-ok"))
        << LogLines(w).join("|").toStdString();
    // The page now aims where the service assigned the device.
    EXPECT_EQ(Find<QLineEdit>(w, "txtAzureIoTHub")->text(), "hub.example.net");
    EXPECT_EQ(Find<QLineEdit>(w, "txtAzureDeviceId")->text(), "dev-ok");
    // The fake service answers "dev-noop" so that registration logs an error line.
    Find<QLineEdit>(w, "txtAzureProvisioningRegistrationId")->setText("dev-noop");
    Click(w, "btnAzureProvisioningDeviceClientRegister");
    ASSERT_TRUE(WaitForLog(w, "#Provisioning Register Error: ")) << LogLines(w).join("|").toStdString();
    // Three lines: the upload, the registration that worked and the one that failed; the refused
    // upload shown in the box wrote none.
    EXPECT_EQ(LogLines(w).size(), 3);
}

// A server that takes the connection and never completes TLS: each call can be cancelled at once
// (by its own button or by Disconnect), the page comes back, and closing the window does not wait.
TEST(WindowAzure, ASilentServerHoldsNeitherThePageNorTheWindow) {
    vyn::test::Peer silent = vyn::test::StartPythonPeer("tls-echo.py", {"--silent"});
    // Held through unique_ptr so the window can be destroyed while busy and the time it takes
    // measured.
    auto w = std::make_unique<TFRMVYNClientIoT>();
    w->show();
    const QString host = "localhost:" + QString::number(silent.port);
    Find<QLineEdit>(*w, "txtAzureIoTHub")->setText(host);
    Find<QLineEdit>(*w, "txtAzureDeviceId")->setText("dev1");
    Find<QLineEdit>(*w, "txtAzureSecretKey")->setText(kDeviceKey);
    w->AzureIoT->Azure.ProvisioningHost = host.toStdString();
    const QString file = QString::fromStdString(vyn::test::TempDir("gui-silent") + "/f.txt");
    std::ofstream(file.toStdString()) << "never sent";
    w->ChooseUploadFile = [&] { return file; };
    auto* upload = Find<QPushButton>(*w, "btnAzureFileUpload");
    auto* reg = Find<QPushButton>(*w, "btnAzureProvisioningDeviceClientRegister");
    auto* disconnect = Find<QPushButton>(*w, "btnAzureDisconnect");

    struct Case {
        QPushButton* start;
        QPushButton* cancel;
    };
    // The upload is cancelled by its own button, which shows "Cancel" while busy; registration is
    // cancelled by Disconnect.
    for (const Case& c : {Case{upload, upload}, Case{reg, disconnect}}) {
        SCOPED_TRACE(c.start->objectName().toStdString());
        const QString caption = c.start->text();
        c.start->click();
        ASSERT_TRUE(w->AzureBusy());
        EXPECT_EQ(c.start->text(), "Cancel");
        EXPECT_TRUE(c.start->isEnabled());
        EXPECT_TRUE(disconnect->isEnabled());
        EXPECT_FALSE(Find<QLineEdit>(*w, "txtAzureIoTHub")->isEnabled());
        // Gives the call 300 ms to reach the silent server before it is cancelled.
        QApplication::processEvents(QEventLoop::AllEvents, 300);
        const auto start = std::chrono::steady_clock::now();
        c.cancel->click();
        QMessageBox* box = WaitForMessageBox(*w);
        ASSERT_NE(box, nullptr);
        // Cancelling ends the wait at once instead of leaving it to the handshake's own timeouts;
        // the box must come within 3 s.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
        EXPECT_EQ(box->text(), "Request cancelled.");
        delete box;
        EXPECT_FALSE(w->AzureBusy());
        EXPECT_EQ(c.start->text(), caption);
        EXPECT_TRUE(Find<QLineEdit>(*w, "txtAzureIoTHub")->isEnabled());
        EXPECT_FALSE(Find<QLineEdit>(*w, "txtAzureCertfile")->isEnabled());  // as the SAS mode left it
    }
    upload->click();
    ASSERT_TRUE(w->AzureBusy());
    const auto start = std::chrono::steady_clock::now();
    // Destroying the window while an upload waits on the server must also return within 3 s.
    w.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    // The peer logged at least one connection, so the calls did reach the network before they were
    // cancelled.
    EXPECT_TRUE(silent.process->Log().find("\"ev\": \"open\"") != std::string::npos);
}

TEST(WindowAzure, LogLinesOfAHubSession) {
    ::setenv("SSL_CERT_FILE", (vyn::test::Certs() + "/ca.pem").c_str(), 1);
    std::unique_ptr<vyn::test::Hub> hub;
    // The test hub binds fixed ports; where it cannot, the test is skipped instead of failing.
    try {
        hub = std::make_unique<vyn::test::Hub>(false, "dev1");
    } catch (const std::exception& e) {
        GTEST_SKIP() << "the hub's ports cannot be bound here: " << e.what();
    }
    TFRMVYNClientIoT w;
    w.show();
    Find<QLineEdit>(w, "txtAzureIoTHub")->setText("localhost");
    Find<QLineEdit>(w, "txtAzureDeviceId")->setText("dev1");
    Find<QLineEdit>(w, "txtAzureSecretKey")->setText(kDeviceKey);
    Click(w, "btnAzureConnect");
    ASSERT_TRUE(WaitForLog(w, "#connected Azure IoT Broker")) << LogLines(w).join("|").toStdString();
    for (const char* b : {"btnAzureSubscribeCloudToDevice", "btnAzureSubscribeDeviceTwins", "btnAzureSubscribeDirectMethod"})
        Click(w, b);
    // One "#subscribed" line for each of the three subscribe buttons.
    ASSERT_TRUE(WaitForLog(w, "#subscribed", 3));
    Find<QLineEdit>(w, "txtPublishMessageAzure")->setText("ask-c2d");
    Click(w, "btnAzureSendDeviceToCloud");
    // Sending "ask-c2d" brings back a cloud-to-device message, whose topic carries its properties
    // percent-encoded, followed by "hello device".
    EXPECT_TRUE(WaitForLog(w, "Received Message: devices/dev1/messages/devicebound/%24.to=%2Fdevices%2Fdev1%2F"
                              "messages%2FdeviceBound&k=v hello device"))
        << LogLines(w).join("|").toStdString();
    Click(w, "btnAzureGetDeviceTwinsProperties");
    // The request id in the answer's topic is the name of the request sent.
    EXPECT_TRUE(WaitForLog(w, R"(Received Message: $iothub/twin/res/200/?$rid=GetDeviceTwinsProperties {"desired":{"$version":1}})"));
    Click(w, "btnAzureSetDeviceTwinsProperties");
    // The answer's version is 2 and its body is empty, hence the trailing space after the topic.
    EXPECT_TRUE(WaitForLog(w, "Received Message: $iothub/twin/res/204/?$rid=SetDeviceTwinsProperties&$version=2 "));
    // The reported properties are the field's default text, seen by the hub with its quotes
    // escaped as in the hub's log.
    EXPECT_TRUE(hub->Saw("$iothub/twin/PATCH/properties/reported/?$rid=SetDeviceTwinsProperties", R"({\"vyn\":1})", 0))
        << hub->service->Log();
    Find<QLineEdit>(w, "txtPublishMessageAzure")->setText("ask-method");
    Click(w, "btnAzureSendDeviceToCloud");
    EXPECT_TRUE(WaitForLog(w, R"(Received Message: $iothub/methods/POST/reboot/?$rid=42 {"delay":1})"));
    // The response uses request id 42 from the method call and the default status 200, so it goes
    // out on res/200 with that id.
    Find<QLineEdit>(w, "txtAzureRespondPublicMethodRequestId")->setText("42");
    Find<QLineEdit>(w, "txtAzureRespondPublicMethodText")->setText("rebooting");
    Click(w, "btnAzureRespondPublicMethod");
    EXPECT_TRUE(hub->Saw("$iothub/methods/res/200/?$rid=42", "rebooting", 0)) << hub->service->Log();
    Click(w, "btnAzureDisconnect");
    EXPECT_TRUE(WaitForLog(w, "#disconnected Azure IoT Broker"));
    EXPECT_TRUE(WaitForLog(w, "#disconnected Socket"));
}

}  // namespace

int main(int argc, char** argv) {
    // QApplication must exist before any widget is made; built first, it also takes Qt's own
    // options out of argc and argv before gtest reads them.
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
