/*
 * Implements the client side of a protocol. Connect and disconnect events also tell the owning
 * WebSocket client that the link opened or closed, and a text protocol on raw TCP receives binary
 * frames as messages. A protocol can be carried by a broker client instead of its own client;
 * writes then go out through the broker's WebSocket client, wrapped with this protocol's channel.
 * SetBroker keeps the broker's carry list, notification mode and free-on-destroy setting in step,
 * and Detach and the destructor clear it.
 */
#include "mqtt/vynWebSocket_Protocol_Base_Client.h"

#include "mqtt/vynWebSocket_Protocol_Broker_Client.h"

namespace vyn {

void TvynWSProtocol_Client::RaiseConnect(TvynWSConnection& connection) {
    TvynWSProtocol::RaiseConnect(connection);
    // WSClient() may be null when the protocol is not attached; then only the event is raised.
    if (auto* client = WSClient()) client->ConnectionOpened();
}

void TvynWSProtocol_Client::RaiseDisconnect(TvynWSConnection& connection, int code) {
    TvynWSProtocol::RaiseDisconnect(connection, code);
    if (auto* client = WSClient()) client->ConnectionClosed();
}

void TvynWSProtocol_Client::RaiseBinary(TvynWSConnection& connection, const TvynMemoryStream& data) {
    // A text protocol on a raw TCP client gets the bytes as text.
    if (MsgType == msgText && connection.Transport == trpTCP) {
        // The stream's bytes are copied into the string unchanged, with no decoding.
        const std::string text(data.Bytes().begin(), data.Bytes().end());
        return RaiseMessage(connection, text);
    }
    TvynWSProtocol::RaiseBinary(connection, data);
}

TvynWSProtocol_Client_Base::~TvynWSProtocol_Client_Base() {
    StopNotifications();
    Detach();
}

void TvynWSProtocol_Client_Base::Detach() {
    SetBroker(nullptr);
    TvynWSProtocol_Client::Detach();
}

void TvynWSProtocol_Client_Base::SetBroker(TvynWSProtocol_Broker_Client* broker) {
    TvynWSProtocol_Broker_Client* old = FBroker.load();
    // Setting the same broker again does nothing, so Carry is not repeated.
    if (old == broker) return;
    // The old broker stops carrying this protocol before the new one is stored.
    if (old) old->Carry(*this, false);
    FBroker = broker;
    if (broker) {
        // The broker's notification and free-on-destroy settings are copied before it starts
        // carrying the protocol.
        SetNotifyEvents(broker->NotifyEvents());
        SetFreeConnectionOnDestroy(broker->FreeConnectionOnDestroy());
        broker->Carry(*this, true);
    }
}

TvynWSClient* TvynWSProtocol_Client_Base::ClientInUse() const {
    if (auto* broker = Broker()) return broker->WSClient();
    return WSClient();
}

void TvynWSProtocol_Client_Base::WriteData(std::string_view text) {
    TvynWSClient* client = ClientInUse();
    // With no client in use, the data is dropped silently.
    if (!client) return;
    // Without a broker the text goes out as is; with one, it is wrapped in an envelope naming this
    // protocol's channel.
    if (!Broker()) return client->WriteData(text);
    client->WriteData(BrokerTextEnvelope(Channel(), text));
}

void TvynWSProtocol_Client_Base::WriteData(TvynMemoryStream& stream, int aSize, TwsStreaming aStreaming) {
    TvynWSClient* client = ClientInUse();
    if (!client) return;
    if (!Broker()) return client->WriteData(stream, aSize, aStreaming);
    TvynMemoryStream envelope(stream);
    // The channel header is written into the envelope built from the stream before the envelope is
    // sent.
    WriteBinaryHeader(Channel(), envelope);
    client->WriteData(envelope, aSize, aStreaming);
}

}  // namespace vyn
