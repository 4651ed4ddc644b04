#include "mqtt/vynWebSocket_Protocol_Base_Client.h"

namespace vyn {

void TvynWSProtocol_Client::RaiseConnect(TvynWSConnection& connection) {
    TvynWSProtocol::RaiseConnect(connection);
    if (auto* client = WSClient()) client->ConnectionOpened();
}

void TvynWSProtocol_Client::RaiseDisconnect(TvynWSConnection& connection, int code) {
    TvynWSProtocol::RaiseDisconnect(connection, code);
    if (auto* client = WSClient()) client->ConnectionClosed();
}

void TvynWSProtocol_Client::RaiseBinary(TvynWSConnection& connection, const TvynMemoryStream& data) {
    // A text protocol on a raw TCP client gets the bytes as text.
    if (MsgType == msgText && connection.Transport == trpTCP) {
        const std::string text(data.Bytes().begin(), data.Bytes().end());
        return RaiseMessage(connection, text);
    }
    TvynWSProtocol::RaiseBinary(connection, data);
}

void TvynWSProtocol_Client_Base::WriteData(std::string_view text) {
    if (auto* client = WSClient()) client->WriteData(text);
}

void TvynWSProtocol_Client_Base::WriteData(TvynMemoryStream& stream, int aSize, TwsStreaming aStreaming) {
    if (auto* client = WSClient()) client->WriteData(stream, aSize, aStreaming);
}

}  // namespace vyn
