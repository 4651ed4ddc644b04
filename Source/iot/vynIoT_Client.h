// The IoT client base: owns its transport, holds the option groups every cloud client needs,
// copies them into the transport at each activation and before each watchdog decision, and
// re-raises the transport's events.
#pragma once

#include <memory>

#include "foundation/vynBase_Helpers.h"
#include "http/vynHTTP_Client.h"
#include "iot/vynIoT_Classes.h"
#include "transport/vynWebSocket_Client.h"

namespace vyn {

// The transport of an IoT client: a WebSocket client that tells its owner before every
// watchdog decision, so that the owner can refresh the credentials first.
class TvynIoT_WSClient : public TvynWSClient {
public:
    ~TvynIoT_WSClient() override;
    // Hides the client's own OnBeforeWatchDog (sender, handled), which stays for applications.
    std::function<void(TvynWSClient& sender)> OnBeforeWatchDog;

protected:
    void WatchDogTick() override;
};

// The HTTP client of the cloud clients' REST calls.
class TvynIoT_HTTPClient : public TvynIdHTTP {};

struct TvynIoTComponent_Client_Certificate {
    bool Enabled = false;
    std::string CertFile, KeyFile, Password;
    TwsTLSIOHandler IOHandler = iohOpenSSL;
    TwsTLSVersions Version = tlsUndefined;
    TvynOpenSSLClient_Options OpenSSL_Options;
    TvynSChannelClient_Options SChannel_Options;
    void Assign(const TvynIoTComponent_Client_Certificate& source) { *this = source; }
};

struct TvynIoTComponent_Client_SAS {
    bool Enabled = false;
    int Expiry = 1440;  // minutes each generated token is valid
    std::string KeyName;
    std::string SecretKey;  // base64
    void Assign(const TvynIoTComponent_Client_SAS& source) { *this = source; }
    // The "se" of a token made at `now`: its expiry as whole Unix seconds, in decimal.
    std::string ExpiryText(TvynUtcDateTime now) const {
        const auto expiry = std::chrono::floor<std::chrono::seconds>(now + std::chrono::minutes(Expiry));
        return std::to_string(expiry.time_since_epoch().count());
    }
};

// With events delivered on the transport's threads (neNoSync), deactivate the client before
// destroying it: an event under way could otherwise reach a client whose destruction has begun.
// With asynchronous delivery (the window's) events run on the owner's thread and cannot overlap.
class TvynIoTComponent_Client : public TvynIoTComponent_Base_Client {
public:
    TvynIoTComponent_Client();
    ~TvynIoTComponent_Client() override;

    TvynWSHeartBeat_Options HeartBeat{false, 60, 0};
    TvynWSWatchDogClient_Options WatchDog;
    TvynWSLogFile LogFile;
    TvynIoTComponent_Client_Certificate Certificate;
    TvynIoTComponent_Client_SAS SAS;

    std::function<void(TvynWSConnection&)> OnConnect;
    std::function<void(TvynWSConnection&, int code)> OnDisconnect;
    std::function<void(TvynWSConnection&, const std::string& error)> OnError;
    std::function<void(TvynWSConnection*, const std::exception&)> OnException;

    // The transport, created on first use.
    TvynIoT_WSClient& TCPClient();

    bool Active() const;
    // True: applies the settings (their errors propagate, nothing is connected) and connects;
    // false: disconnects. While designing or loading, only remembered.
    void SetActive(bool value);
    // As SetActive(true), but the network connect runs on a thread of its own, so a window
    // never waits for it; the settings, and their errors, stay on the caller's thread. Ignored
    // while a connect is under way or the link is up; SetActive(false) cancels a pending one.
    void Start();
    bool Disconnect(int timeoutMs);

    // Where events are raised (the transport's and, for MQTT clients, the protocol's).
    TwsNotifyEvent NotifyEvents() { return TCPClient().NotifyEvents(); }
    virtual void SetNotifyEvents(TwsNotifyEvent value) { TCPClient().SetNotifyEvents(value); }

protected:
    virtual void DoIoTConnect(TvynWSConnection& connection);
    virtual void DoIoTDisconnect(TvynWSConnection& connection, int code);
    virtual void DoIoTError(TvynWSConnection& connection, const std::string& error);
    virtual void DoIoTException(TvynWSConnection* connection, const std::exception& e);
    virtual void DoBeforeWatchDog();
    virtual void DoApplySettings();
    void Loaded() override;
    // Stops the transport first, while everything its threads may call into is still whole.
    void StopTransport();

private:
    std::unique_ptr<TvynIoT_WSClient> FTCPClient;
    bool FActive = false;  // remembered while designing or loading
};

}  // namespace vyn
