/*
 * Implements the IoT client base and its transport. TCPClient() makes the WebSocket client on
 * first use and routes its error, exception and pre-watchdog callbacks into the component's
 * virtual Do* methods, which raise the public events. DoApplySettings copies the certificate,
 * heartbeat, watchdog and log options into the transport. It runs before each activation or Start
 * and again before each watchdog tick, so option changes reach the next connection attempt. While
 * designing or loading, activation is only remembered, and Loaded applies it afterwards.
 */
#include "iot/vynIoT_Client.h"

namespace vyn {

// Marks destruction first, so a watchdog tick still running no longer calls the owner's
// OnBeforeWatchDog.
TvynIoT_WSClient::~TvynIoT_WSClient() { BeginDestroying(); }

// The owner is called before the base tick, so refreshed settings are already in place when the
// watchdog decides what to do.
void TvynIoT_WSClient::WatchDogTick() {
    if (OnBeforeWatchDog && !IsDestroying()) OnBeforeWatchDog(*this);
    TvynWSClient::WatchDogTick();
}

TvynIoTComponent_Client::TvynIoTComponent_Client() = default;

TvynIoTComponent_Client::~TvynIoTComponent_Client() {
    BeginDestroying();
    StopTransport();
}

void TvynIoTComponent_Client::StopTransport() {
    if (FTCPClient) FTCPClient->SetActive(false);
}

// The callbacks capture this; they live only as long as the transport, which this component owns
// through FTCPClient.
TvynIoT_WSClient& TvynIoTComponent_Client::TCPClient() {
    if (!FTCPClient) {
        FTCPClient = std::make_unique<TvynIoT_WSClient>();
        FTCPClient->OnError = [this](TvynWSConnection& c, const std::string& e) { DoIoTError(c, e); };
        FTCPClient->OnException = [this](TvynWSConnection* c, const std::exception& e) { DoIoTException(c, e); };
        FTCPClient->OnBeforeWatchDog = [this](TvynWSClient&) { DoBeforeWatchDog(); };
    }
    return *FTCPClient;
}

bool TvynIoTComponent_Client::Active() const {
    if (IsDesigning() || IsLoading()) return FActive;
    // Outside design and load, this is false until a transport has been made, whatever was asked
    // before.
    return FTCPClient && FTCPClient->Active();
}

void TvynIoTComponent_Client::SetActive(bool value) {
    if (IsDesigning() || IsLoading()) {
        FActive = value;
        return;
    }
    // Settings are applied only when activating; a false value still creates the transport through
    // TCPClient() if none exists yet.
    if (value) DoApplySettings();
    TCPClient().SetActive(value);
}

void TvynIoTComponent_Client::Start() {
    // A second Connect while the first is under way changes nothing: the settings it would
    // apply are being read by the connecting thread.
    if (TCPClient().Connecting() || TCPClient().Active()) return;
    DoApplySettings();
    TCPClient().Start();
}

void TvynIoTComponent_Client::Loaded() {
    // Replays the activation remembered during loading, and only when it differs from the
    // transport's real state.
    if (FActive != Active()) SetActive(FActive);
}

// False when no transport was ever made, without creating one.
bool TvynIoTComponent_Client::Disconnect(int timeoutMs) { return FTCPClient && FTCPClient->Disconnect(timeoutMs); }

void TvynIoTComponent_Client::DoIoTConnect(TvynWSConnection& connection) {
    if (OnConnect) OnConnect(connection);
}

void TvynIoTComponent_Client::DoIoTDisconnect(TvynWSConnection& connection, int code) {
    if (OnDisconnect) OnDisconnect(connection, code);
}

void TvynIoTComponent_Client::DoIoTError(TvynWSConnection& connection, const std::string& error) {
    if (OnError) OnError(connection, error);
}

void TvynIoTComponent_Client::DoIoTException(TvynWSConnection* connection, const std::exception& e) {
    if (OnException) OnException(connection, e);
}

void TvynIoTComponent_Client::DoBeforeWatchDog() { DoApplySettings(); }

void TvynIoTComponent_Client::DoApplySettings() {
    TvynIoT_WSClient& t = TCPClient();
    // TLS is always switched on for these clients, whether or not Certificate.Enabled is set.
    t.TLS = true;
    TvynWSTLS_Options& tls = t.TLSOptions();
    // Copied whatever Certificate.Enabled says: a root or client file may be wanted in any mode.
    tls.CertFile = Certificate.CertFile;
    tls.KeyFile = Certificate.KeyFile;
    tls.Password = Certificate.Password;
    tls.Version = Certificate.Version;
    tls.IOHandler = Certificate.IOHandler;
    tls.SetOpenSSL_Options(Certificate.OpenSSL_Options);
    tls.SetSChannel_Options(Certificate.SChannel_Options);
    t.HeartBeat.Interval = HeartBeat.Interval;
    t.HeartBeat.Timeout = HeartBeat.Timeout;
    t.HeartBeat.Enabled = HeartBeat.Enabled;
    t.WatchDog.Interval = WatchDog.Interval;
    t.WatchDog.Attempts = WatchDog.Attempts;
    t.WatchDog.Enabled = WatchDog.Enabled;
    t.LogFile.FileName = LogFile.FileName;
    t.LogFile.Enabled = LogFile.Enabled;
}

}  // namespace vyn
