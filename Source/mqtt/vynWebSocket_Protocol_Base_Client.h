// Protocols that ride on a WebSocket client: they receive its connection events and write
// through it. The base handlers keep the client's heartbeat and watchdog bookkeeping.
#pragma once

#include "transport/vynWebSocket_Client.h"

namespace vyn {

enum TwsProtocolMessage { msgText, msgBinary, msgTextBinary };

class TvynWSProtocol_Broker_Client;

class TvynWSProtocol_Client : public TvynWSProtocol {
public:
    using TvynWSProtocol::TvynWSProtocol;
    TwsProtocolMessage MsgType = msgText;

    // The WebSocket client this protocol rides on, or null.
    TvynWSClient* WSClient() const { return dynamic_cast<TvynWSClient*>(Client()); }

protected:
    void RaiseConnect(TvynWSConnection& connection) override;
    void RaiseDisconnect(TvynWSConnection& connection, int code) override;
    void RaiseBinary(TvynWSConnection& connection, const TvynMemoryStream& data) override;
};

class TvynWSProtocol_Client_Base : public TvynWSProtocol_Client {
public:
    using TvynWSProtocol_Client::TvynWSProtocol_Client;
    ~TvynWSProtocol_Client_Base() override;

    // The broker this protocol is carried through, or null. Attaching follows the rules of
    // SetClient with the broker's own list: it leaves the previous broker, takes the broker's
    // NotifyEvents, and ends when either side is destroyed.
    TvynWSProtocol_Broker_Client* Broker() const { return FBroker.load(); }
    void SetBroker(TvynWSProtocol_Broker_Client* broker);
    // The client writes go through: the broker's client when a broker is set, else the client.
    TvynWSClient* ClientInUse() const;
    // The channel broker envelopes address this protocol by. It is Guid + "." + Protocol even
    // without a Guid (".mqtt"); a broker matches that as well as the bare Protocol.
    std::string Channel() const { return Guid + "." + Protocol(); }

    // Send through the client in use, wrapped in a broker envelope addressed to Channel when a
    // broker is set; nothing happens without a client.
    virtual void WriteData(std::string_view text);
    virtual void WriteData(TvynMemoryStream& stream, int aSize = 0, TwsStreaming aStreaming = stmNone);

protected:
    // Called by the broker this protocol is carried through, where the broker's connection
    // events are raised (its reading thread): its connection is up, about to go down, gone.
    virtual void DoBrokerConnect(TvynWSConnection& /*connection*/) {}
    virtual void DoBrokerBeforeDisconnect(TvynWSConnection& /*connection*/) {}
    virtual void DoBrokerAfterDisconnect(TvynWSConnection& /*connection*/) {}

    // Leaves the broker as well as the client.
    void Detach() override;

private:
    friend class TvynWSProtocol_Broker_Client;
    std::atomic<TvynWSProtocol_Broker_Client*> FBroker{nullptr};
};

}  // namespace vyn
