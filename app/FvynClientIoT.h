// The program's window: acts as an IoT device towards AWS IoT Core and writes a running log of
// what the cloud client reports. Every action copies edit texts into the client's options and
// calls one client operation; every log line comes from a client event.
#pragma once

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QWidget>
#include <functional>
#include <memory>

#include "iot/vynIoT.h"

class TFRMVYNClientIoT : public QWidget {
public:
    explicit TFRMVYNClientIoT(QWidget* parent = nullptr);
    ~TFRMVYNClientIoT() override;

    std::unique_ptr<vyn::TvynIoTAmazon_MQTT_Client> AmazonIoT;

    // Appends one line to the log; its only writer.
    void DoLog(const QString& text);

    // ---- handlers ---------------------------------------------------------------------------
    void btnAmazonConnectClick();
    void btnAmazonDisconnectClick();
    void cboAmazonAuthenticationChange();
    void btnSubscribeAmazonClick();
    void btnUnsubscribeAmazonClick();
    void btnPublishAmazonClick();

private:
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
};
