// The client's API slot: what may be attached, the URL it supplies, and the routing of the
// notifications of connections without a subprotocol (driven over a memory socket).
#include <gtest/gtest.h>

#include "platform/vynPlatform_MemorySocket.h"
#include "transport/vynWebSocket_Client.h"
#include "ws_test_util.h"

namespace vyn {
namespace {

using test::Frame;

// RegisterAPI rejects any component that is not an API object. It throws a TvynWSException whose
// text names the offered class, such as "Error API: TvynWSClient not supported.", and the slot
// stays empty.
TEST(ClientAPI, OnlyAnAPIObjectIsAccepted) {
    TvynWSClient client, other;
    TvynWSProtocol protocol("mqtt");
    for (auto [object, name] : {std::pair<TvynComponent_Base*, const char*>{&other, "TvynWSClient"},
                                {&protocol, "TvynWSProtocol"}}) {
        try {
            client.RegisterAPI(*object);
            ADD_FAILURE() << name << " was accepted";
        } catch (const TvynWSException& e) {
            EXPECT_EQ(std::string(e.what()), std::string("Error API: ") + name + " not supported.");
        }
    }
    EXPECT_EQ(client.API(), nullptr);
}

// Registering an API that has a URL sets the client's host, port and TLS from it. A tcps URL gives
// TLS with RFC 6455 framing off. The slot holds a single API: a second registration replaces the
// first and clears the first one's Client.
TEST(ClientAPI, SuppliesTheURLAndHoldsOneSlot) {
    TvynWSClient client;
    TvynWSAPI_client first, second;
    first.URL = "tcps://api.example.org:8883/v1";
    client.RegisterAPI(first);
    EXPECT_EQ(std::make_tuple(client.Host, client.Port, client.TLS, client.Specifications.RFC6455),
              std::make_tuple(std::string("api.example.org"), 8883, true, false));
    client.RegisterAPI(second);  // no URL: the client's stays
    EXPECT_EQ(client.Host, "api.example.org");
    EXPECT_EQ(client.API(), &second);
    EXPECT_EQ(first.Client(), nullptr);
    {
        TvynWSClient shortLived;
        // The link is cleared from both sides. Moving second to another client empties this
        // client's slot, and destroying that other client leaves second with no Client.
        second.SetClient(&shortLived);
        EXPECT_EQ(client.API(), nullptr);
    }
    EXPECT_EQ(second.Client(), nullptr);
    {
        TvynWSAPI_client gone;
        // An API that goes out of scope while registered leaves the client's slot empty.
        client.RegisterAPI(gone);
    }
    EXPECT_EQ(client.API(), nullptr);
}

class ClientAPIRouting : public ::testing::Test {
protected:
    void SetUp() override {
        client.OnMessage = [this](TvynWSConnection&, const std::string& t) { log.push_back("client " + t); };
        api.OnMessage = [this](TvynWSConnection&, const std::string& t) { log.push_back("api " + t); };
        api.OnConnect = [this](TvynWSConnection&) { log.push_back("api connect"); };
        api.OnDisconnect = [this](TvynWSConnection&, int) { log.push_back("api disconnect"); };
        client.RegisterAPI(api);
        conn = std::make_shared<TvynWSConnection>();
        conn->AttachSocket(std::make_shared<TvynMemorySocket>());
        conn->Transport = trpRFC6455;
        conn->SetEnabled(true);
        client.BindConnection(conn);
    }
    void Feed(const TBytes& frame) {
        std::static_pointer_cast<TvynMemorySocket>(conn->Socket())->Push(frame);
        conn->ReadData();
    }

    std::vector<std::string> log;
    TvynWSClient client;
    TvynWSAPI_client api;
    std::shared_ptr<TvynWSConnection> conn;
};

// On a connection without a Protocol, events go to the API. RawMessages also raises the client's
// own handler ("client two"). With a Protocol set, "three" reaches neither the API nor the client.
TEST_F(ClientAPIRouting, ConnectionsWithoutAProtocolGoToTheAPI) {
    client.DoNotifyConnect(conn);
    Feed(Frame(0x81, "one"));
    api.RawMessages = true;  // the client's own events as well
    Feed(Frame(0x81, "two"));
    conn->Protocol = "chat";  // a negotiated subprotocol: neither the API nor the client
    Feed(Frame(0x81, "three"));
    conn->Protocol.clear();
    api.RawMessages = false;
    client.DoNotifyDisconnect(conn);
    EXPECT_EQ(
        log, (std::vector<std::string>{"api connect", "api one", "api two", "client two", "api disconnect"}));
}

}  // namespace
}  // namespace vyn
