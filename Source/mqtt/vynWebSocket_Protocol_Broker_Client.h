// The broker: a protocol ("vyn.broker") that carries several protocols over one connection.
// Each message is an envelope addressed to a channel, Guid + "." + Protocol of a carried
// protocol, or empty for the broker itself:
//   text   the channel's length in UTF-8 bytes as three decimal digits, the channel, the text
//          (a text message travels as UTF-8, so the channel is counted in the bytes sent);
//   binary the channel's length in bytes of the ANSI code page as ten decimal digits, the
//          channel in that code page, the data (WriteBinaryHeader).
//
// Events of the broker and of the protocols it carries are raised on the connection's reading
// thread: the broker's NotifyEvents is always neNoSync, and carried protocols take it on attaching.
#pragma once

#include <span>
#include <vector>

#include "mqtt/vynWebSocket_Protocol_Base_Client.h"

namespace vyn {

// ---- envelopes ------------------------------------------------------------------------------

enum TwsBrokerEnvelopeForm { befText, befBinary };

enum TwsBrokerEnvelopeStatus {
    besOpened,
    besTooShort,   // fewer bytes than the digits of the channel length
    besBadLength,  // a channel length digit is not 0-9
    besPastEnd,    // the channel runs past the end of the message
};

struct TvynWSBrokerEnvelope {
    std::string Channel;                    // UTF-8
    std::span<const std::uint8_t> Payload;  // within the opened bytes
};

// A text envelope.
// @throws TvynWSException "Broker channel too long: %s." for a channel over 999 bytes.
std::string BrokerTextEnvelope(std::string_view channel, std::string_view text);

// Opens an envelope of the given form, never reading outside `bytes`; `envelope` is set only
// when the result is besOpened.
TwsBrokerEnvelopeStatus OpenBrokerEnvelope(std::span<const std::uint8_t> bytes, TwsBrokerEnvelopeForm form,
                                           TvynWSBrokerEnvelope& envelope);

// What is wrong with an envelope, for "Error reading Broker Message: %s.".
const char* BrokerEnvelopeStatusText(TwsBrokerEnvelopeStatus status);

// ---- the broker -----------------------------------------------------------------------------

class TvynWSProtocol_Broker_Client : public TvynWSProtocol_Client_Base {
public:
    TvynWSProtocol_Broker_Client();
    ~TvynWSProtocol_Broker_Client() override;

    // The broker's events are always raised where they happen.
    void SetNotifyEvents(TwsNotifyEvent /*value*/) override {}

    // The protocols attached through this broker, in attachment order.
    std::vector<TvynWSProtocol_Client_Base*> CarriedProtocols();

protected:
    // Connect: each carried protocol's broker-connect hook (last attached first), then the
    // broker's own connect. Disconnect: the before-disconnect hooks, the broker's own
    // disconnect, then the after-disconnect hooks.
    void RaiseConnect(TvynWSConnection& connection) override;
    void RaiseDisconnect(TvynWSConnection& connection, int code) override;
    // Opens the envelope and passes the payload to every carried protocol whose Guid + "." +
    // Protocol or Protocol is the channel (letter case ignored), last attached first; with an
    // empty channel the broker raises its own event. An envelope that cannot be opened is
    // reported through OnError as "Error reading Broker Message: %s.".
    void RaiseMessage(TvynWSConnection& connection, const std::string& text) override;
    void RaiseBinary(TvynWSConnection& connection, const TvynMemoryStream& data) override;

private:
    friend class TvynWSProtocol_Client_Base;
    // Adds or removes a protocol carried through this broker (SetBroker).
    void Carry(TvynWSProtocol_Client_Base& protocol, bool add);
    // Calls each carried protocol that `pick` accepts, last attached first.
    void CallCarried(const std::function<bool(const TvynWSProtocol_Client_Base&)>& pick,
                     const std::function<void(TvynWSProtocol_Client_Base&)>& call);
    // Opens an envelope, or reports why it cannot be opened and returns false.
    bool Open(TvynWSConnection& connection, std::span<const std::uint8_t> bytes, TwsBrokerEnvelopeForm form,
              TvynWSBrokerEnvelope& envelope);

    std::vector<TvynWSProtocol_Client_Base*> FCarried;  // guarded by EnterCS(0)
};

}  // namespace vyn
