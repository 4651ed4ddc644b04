// Protocols that ride on a WebSocket client: they receive its connection events and write
// through it. The base handlers keep the client's heartbeat and watchdog bookkeeping.
#pragma once

#include "transport/vynWebSocket_Client.h"

namespace vyn {

enum TwsProtocolMessage { msgText, msgBinary, msgTextBinary };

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
    // Send through the client in use; nothing happens without one.
    virtual void WriteData(std::string_view text);
    virtual void WriteData(TvynMemoryStream& stream, int aSize = 0, TwsStreaming aStreaming = stmNone);
};

}  // namespace vyn
