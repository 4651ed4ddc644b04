/*
 * Builds and opens broker envelopes and runs the broker's side of carrying protocols over one
 * connection. Each incoming message is opened first; an empty channel raises the broker's own
 * event, any other channel goes to each carried protocol whose channel matches. FCarried is
 * guarded by critical section 0 through CarriedLock. CallCarried picks the matching entries under
 * that lock and calls them only after releasing it. Connection events fan out to every carried
 * protocol around the broker's own handling, last attached first.
 */
#include "mqtt/vynWebSocket_Protocol_Broker_Client.h"

#include <algorithm>
#include <cstdio>

#include "foundation/vynBase_Helpers.h"

namespace vyn {

namespace {

// Holds the broker's list of carried protocols (its indexed critical section 0) for a scope.
class CarriedLock {
public:
    // Entering in the constructor and leaving in the destructor releases the section on every exit
    // from the scope, including an exception.
    explicit CarriedLock(TvynWSComponent_Base& broker) : FBroker(broker) { FBroker.EnterCS(0); }
    ~CarriedLock() { FBroker.LeaveCS(0); }
    CarriedLock(const CarriedLock&) = delete;
    CarriedLock& operator=(const CarriedLock&) = delete;

private:
    TvynWSComponent_Base& FBroker;
};

// Picks every carried protocol, for connection events that are not addressed to a channel.
bool Everyone(const TvynWSProtocol_Client_Base&) { return true; }

// The carried protocols a channel addresses.
auto AddressedTo(const std::string& channel) {
    // Captures the channel by reference, so the returned predicate must not outlive the string it
    // was built from; RaiseMessage and RaiseBinary use it only within the call.
    return [&channel](const TvynWSProtocol_Client_Base& p) {
        // A protocol matches either its full channel, such as "g1.mqtt", or its bare Protocol,
        // such as "mqtt", ignoring letter case.
        return SameTextNoCase(p.Channel(), channel) || SameTextNoCase(p.Protocol(), channel);
    };
}

}  // namespace

// ---- envelopes ------------------------------------------------------------------------------

std::string BrokerTextEnvelope(std::string_view channel, std::string_view text) {
    // The 999 limit keeps the length within the three digits that the reader expects.
    if (channel.size() > 999) throw TvynWSException("Broker channel too long: " + std::string(channel) + ".");
    char length[8];
    // For a channel of 8 bytes, "%03zu" writes "008"; the limit above makes the output exactly
    // three digits.
    std::snprintf(length, sizeof length, "%03zu", channel.size());
    // Takes only the first three characters of the buffer, so the terminating null is left out.
    std::string envelope(length, 3);
    envelope.append(channel).append(text);
    return envelope;
}

// The length prefix is 3 digits for text and 10 for binary. For example, the binary bytes
// "0000000004g.mq" followed by data give a length of 4, the channel "g.mq" and the payload that
// follows it.
TwsBrokerEnvelopeStatus OpenBrokerEnvelope(std::span<const std::uint8_t> bytes, TwsBrokerEnvelopeForm form,
                                           TvynWSBrokerEnvelope& envelope) {
    const std::size_t digits = form == befText ? 3 : 10;
    if (bytes.size() < digits) return besTooShort;
    std::size_t length = 0;
    for (std::size_t i = 0; i < digits; ++i) {
        // Every prefix position must be a digit; a sign or a space gives besBadLength.
        if (bytes[i] < '0' || bytes[i] > '9') return besBadLength;
        length = length * 10 + (bytes[i] - '0');
    }
    // The subtraction cannot wrap, because the check above already ensured that there are at least
    // `digits` bytes.
    if (length > bytes.size() - digits) return besPastEnd;
    const std::string_view channel(reinterpret_cast<const char*>(bytes.data() + digits), length);
    // A binary channel is sent in the ANSI code page, so it is converted; a text channel is
    // already UTF-8.
    envelope.Channel = form == befText ? std::string(channel) : AnsiToUtf8(channel);
    // The payload is a view into the caller's bytes, so it is valid only while those bytes live.
    envelope.Payload = bytes.subspan(digits + length);
    return besOpened;
}

const char* BrokerEnvelopeStatusText(TwsBrokerEnvelopeStatus status) {
    switch (status) {
    case besOpened: return "no error";
    case besTooShort: return "the message is shorter than its channel length";
    case besBadLength: return "the channel length is not a decimal number";
    case besPastEnd: return "the channel runs past the end of the message";
    }
    // Reached only by a value outside the enumeration.
    return "unknown envelope status";
}

// ---- the broker -----------------------------------------------------------------------------

TvynWSProtocol_Broker_Client::TvynWSProtocol_Broker_Client() : TvynWSProtocol_Client_Base(kBrokerProtocol) {
    // Calls the base setter directly, because this class overrides SetNotifyEvents to ignore every
    // value.
    TvynWSProtocol_Client_Base::SetNotifyEvents(neNoSync);
}

TvynWSProtocol_Broker_Client::~TvynWSProtocol_Broker_Client() {
    // Notifications are stopped and the broker detached before the list is emptied, so no carried
    // protocol is called while it is being unlinked.
    StopNotifications();
    // Once detached no notification runs in here, so none reaches a carried protocol either.
    Detach();
    CarriedLock lock(*this);
    // Clears each protocol's back pointer, so a carried protocol outliving the broker no longer
    // points at it.
    for (TvynWSProtocol_Client_Base* p : FCarried) p->FBroker = nullptr;
    FCarried.clear();
}

// Returns a copy, so the caller can iterate it without holding the lock.
std::vector<TvynWSProtocol_Client_Base*> TvynWSProtocol_Broker_Client::CarriedProtocols() {
    CarriedLock lock(*this);
    return FCarried;
}

void TvynWSProtocol_Broker_Client::Carry(TvynWSProtocol_Client_Base& protocol, bool add) {
    CarriedLock lock(*this);
    if (add) {
        FCarried.push_back(&protocol);
    } else {
        // Removes every occurrence of the protocol; a protocol that is not in the list leaves it
        // unchanged.
        FCarried.erase(std::remove(FCarried.begin(), FCarried.end(), &protocol), FCarried.end());
    }
}

void TvynWSProtocol_Broker_Client::CallCarried(
    const std::function<bool(const TvynWSProtocol_Client_Base&)>& pick,
    const std::function<void(TvynWSProtocol_Client_Base&)>& call) {
    // Entries are collected under the lock and called after it is released, so a carried
    // protocol's handler does not run while the list is locked.
    std::vector<TvynWSComponent_Base*> picked;
    {
        CarriedLock lock(*this);
        // Reverse iteration gives last attached first.
        for (auto it = FCarried.rbegin(); it != FCarried.rend(); ++it) {
            if (!pick(**it)) continue;
            // Each picked protocol is marked with MarkCall while the list still holds it; the
            // calls themselves then go through CallMarked.
            MarkCall(**it);
            picked.push_back(*it);
        }
    }
    // The cast back to the derived type holds because only entries from FCarried are collected.
    CallMarked(picked, [&](TvynWSComponent_Base& p) { call(static_cast<TvynWSProtocol_Client_Base&>(p)); });
}

void TvynWSProtocol_Broker_Client::RaiseConnect(TvynWSConnection& connection) {
    // Carried protocols hear of the link before the broker's own connect event.
    CallCarried(Everyone, [&](TvynWSProtocol_Client_Base& p) { p.DoBrokerConnect(connection); });
    TvynWSProtocol_Client_Base::RaiseConnect(connection);
}

void TvynWSProtocol_Broker_Client::RaiseDisconnect(TvynWSConnection& connection, int code) {
    CallCarried(Everyone, [&](TvynWSProtocol_Client_Base& p) { p.DoBrokerBeforeDisconnect(connection); });
    TvynWSProtocol_Client_Base::RaiseDisconnect(connection, code);
    // The after hooks run once the broker's own disconnect handling is done.
    CallCarried(Everyone, [&](TvynWSProtocol_Client_Base& p) { p.DoBrokerAfterDisconnect(connection); });
}

bool TvynWSProtocol_Broker_Client::Open(TvynWSConnection& connection, std::span<const std::uint8_t> bytes,
                                        TwsBrokerEnvelopeForm form, TvynWSBrokerEnvelope& envelope) {
    const TwsBrokerEnvelopeStatus status = OpenBrokerEnvelope(bytes, form, envelope);
    if (status == besOpened) return true;
    // A bad envelope is reported and dropped; nothing is raised for it.
    Notify(nkError, connection.shared_from_this(),
           std::string("Error reading Broker Message: ") + BrokerEnvelopeStatusText(status) + ".");
    return false;
}

void TvynWSProtocol_Broker_Client::RaiseMessage(TvynWSConnection& connection, const std::string& text) {
    TvynWSBrokerEnvelope envelope;
    if (!Open(connection, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}, befText,
              envelope))
        return;
    // The payload is copied out because the envelope points into `text`.
    const std::string payload(envelope.Payload.begin(), envelope.Payload.end());
    if (envelope.Channel.empty()) return TvynWSProtocol_Client_Base::RaiseMessage(connection, payload);
    // Shared ownership keeps the connection alive for the notifications that are passed to carried
    // protocols.
    const TvynWSConnectionPtr c = connection.shared_from_this();
    CallCarried(AddressedTo(envelope.Channel),
                [&](TvynWSProtocol_Client_Base& p) { p.Notify(nkMessage, c, payload); });
}

void TvynWSProtocol_Broker_Client::RaiseBinary(TvynWSConnection& connection, const TvynMemoryStream& data) {
    TvynWSBrokerEnvelope envelope;
    // A binary envelope is read straight from the stream's bytes.
    if (!Open(connection, data.Bytes(), befBinary, envelope)) return;
    TvynMemoryStream payload;
    payload.Write(envelope.Payload);
    // Rewinds the stream so that readers of the payload start at its first byte.
    payload.SetPosition(0);
    // The broker's own data stays binary whatever its MsgType: it has been opened already.
    if (envelope.Channel.empty()) return TvynWSComponent_Base::RaiseBinary(connection, payload);
    const TvynWSConnectionPtr c = connection.shared_from_this();
    // A channel that matches no carried protocol drops the message without an error.
    CallCarried(AddressedTo(envelope.Channel),
                [&](TvynWSProtocol_Client_Base& p) { p.Notify(nkBinary, c, {}, 0, &payload); });
}

}  // namespace vyn
