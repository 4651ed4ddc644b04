// The program's window: acts as an IoT device towards AWS IoT Core and writes a running log of
// what the cloud client reports. Every action copies edit texts into the client's options and
// calls one client operation; every log line comes from a client event.
#pragma once

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QTabWidget>
#include <QWidget>
#include <functional>
#include <memory>
#include <thread>

#include "iot/vynIoT.h"

class TFRMVYNClientIoT : public QWidget {
public:
    explicit TFRMVYNClientIoT(QWidget* parent = nullptr);
    ~TFRMVYNClientIoT() override;

    std::unique_ptr<vyn::TvynIoTAmazon_MQTT_Client> AmazonIoT;
    std::unique_ptr<vyn::TvynIoTAzure_MQTT_Client> AzureIoT;
    // Asks the operator for the file to upload; empty when cancelled. Tests replace it.
    std::function<QString()> ChooseUploadFile;

    // Appends one line to the log; its only writer.
    void DoLog(const QString& text);

    // ---- handlers ---------------------------------------------------------------------------
    void btnAmazonConnectClick();
    void btnAmazonDisconnectClick();
    void cboAmazonAuthenticationChange();
    void btnSubscribeAmazonClick();
    void btnUnsubscribeAmazonClick();
    void btnPublishAmazonClick();
    void ReadAzureControls();
    void cboAzureAuthenticationChange();
    void btnAzureSendDeviceToCloudClick();
    void btnAzureRespondPublicMethodClick();
    void btnAzureFileUploadClick();
    void btnAzureProvisioningDeviceClientRegisterClick();
    // True while an upload or a registration runs off the window's thread.
    bool AzureBusy() const { return FAzureBusy; }
    // Ends an upload or a registration under way at once; its button reads "Cancel" meanwhile,
    // and the page's Disconnect cancels it too.
    void CancelAzureCall();

private:
    // Writes a cloud client's connection events, failures and refusals to the log; `broker`
    // names it in the broker lines.
    void BindConnectionEvents(vyn::TvynIoTMQTT_Client& client, const QString& broker, bool& brokerUp);
    // While a call runs, the page's controls are disabled but Disconnect and the call's own
    // button, which cancels it; those it disabled are enabled again afterwards.
    void SetAzureBusy(QPushButton* caller);
    void ShowUploadProgress(std::int64_t sent, std::int64_t total);
    void BuildAzurePage(QWidget* page);
    void BindAzureEvents();
    // Runs `call` on a thread of its own while the Azure page is disabled and the window shows
    // it is busy; then, on the window's thread, `done` with its result or a message box with
    // its error.
    void RunAzureCall(QPushButton* caller, std::function<QString()> call, std::function<void(const QString&)> done);
    void ShowException(const QString& message);
    void BuildAmazonPage(QWidget* page);
    void BindAmazonEvents();
    // Runs a handler; an exception it raises is shown in a message box and goes no further.
    void Guarded(const std::function<void()>& handler);
    // Connects a button's click to a guarded handler.
    void OnClick(QPushButton* button, std::function<void()> handler);

    QTabWidget* PageControl1 = nullptr;
    QPlainTextEdit* memoLog = nullptr;
    QLineEdit *txtAmazonEndpoint = nullptr, *txtAmazonClientId = nullptr, *txtAmazonCertfile = nullptr,
              *txtAmazonKeyFile = nullptr, *txtAmazonRegion = nullptr, *txtAmazonAccessKey = nullptr,
              *txtAmazonSecretKey = nullptr, *txtAmazonSessionToken = nullptr, *txtAmazonParameters = nullptr,
              *txtAmazonHeaders = nullptr, *txtChannelAmazon = nullptr, *txtPublishChannelAmazon = nullptr,
              *txtPublishMessageAmazon = nullptr, *txtAmazonClientIdEvents = nullptr;
    QComboBox *cboAmazonAuthentication = nullptr, *cboQoSAmazon = nullptr;
    QCheckBox* chkAmazonWebSockets = nullptr;
    QWidget* tabAzure = nullptr;
    QLineEdit *txtAzureIoTHub = nullptr, *txtAzureDeviceId = nullptr, *txtAzureSecretKey = nullptr,
              *txtAzureCertfile = nullptr, *txtAzureKeyFile = nullptr, *txtPublishMessageAzure = nullptr,
              *txtAzureSetDeviceTwinsProperties = nullptr, *txtAzureRespondPublicMethodRequestId = nullptr,
              *txtAzureRespondPublicMethodStatus = nullptr, *txtAzureRespondPublicMethodText = nullptr,
              *txtAzureKeyName = nullptr, *txtAzureProvisioningScopeId = nullptr,
              *txtAzureProvisioningRegistrationId = nullptr;
    QComboBox *cboAzureAuthentication = nullptr, *cboQoSAzure = nullptr;
    QPushButton *btnAzureFileUpload = nullptr, *btnAzureRegister = nullptr;
    QProgressBar* prgAzureUpload = nullptr;
    QPushButton* FAzureCaller = nullptr;  // the button of the call under way
    QString FAzureCallerText;
    std::vector<QPointer<QWidget>> FDisabledWhileBusy;
    bool FAzureBusy = false;
    bool FAmazonBrokerUp = false, FAzureBrokerUp = false;  // a broker line "#connected" was written
    std::thread FAzureCall;
};
