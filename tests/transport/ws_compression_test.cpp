// permessage-deflate against real peers: Debian's python3-websockets and npm "ws", with and
// without context takeover on each side and with windows below 15 bits, messages of 0 B, 1 KiB
// and 1 MiB both ways, whole and fragmented. Each peer echoes what it inflated, compressed
// again; the echo must come back byte for byte.
#include <gtest/gtest.h>

#include <condition_variable>

#include "peers.h"
#include "transport/vynWebSocket_Client.h"

namespace vyn {
namespace {

using namespace std::chrono_literals;

// Records the client's events as strings in arrival order, so the test thread can wait for them
// one at a time.
class Echoes {
public:
    void Attach(TvynWSClient& c) {
        // Handlers write through Add under FMutex, because Next reads the same vector from the
        // test thread.
        c.SetNotifyEvents(neNoSync);
        c.OnMessage = [this](TvynWSConnection&, const std::string& text) { Add("text " + text); };
        c.OnBinary = [this](TvynWSConnection&, const TvynMemoryStream& data) {
            Add("binary " + std::string(data.Bytes().begin(), data.Bytes().end()));
        };
        c.OnException = [this](TvynWSConnection*, const std::exception& e) { Add(std::string("exception ") + e.what()); };
        c.OnDisconnect = [this](TvynWSConnection&, int code) { Add("disconnect " + std::to_string(code)); };
    }
    // The next event, or "" when none comes in time.
    std::string Next() {
        std::unique_lock lock(FMutex);
        // FRead indexes the next unread event and events are never removed. The predicate form
        // ignores spurious wakeups, and a 20 s timeout yields "" so the later comparison fails
        // instead of hanging.
        if (!FChanged.wait_for(lock, 20s, [&] { return FRead < FEvents.size(); })) return {};
        return FEvents[FRead++];
    }

private:
    void Add(std::string e) {
        std::lock_guard lock(FMutex);
        FEvents.push_back(std::move(e));
        FChanged.notify_all();
    }
    std::mutex FMutex;
    std::condition_variable FChanged;
    std::vector<std::string> FEvents;
    std::size_t FRead = 0;
};

struct Case {
    const char* name;
    bool node;                   // npm ws, else python3-websockets
    const char* serverSettings;  // as the peers take them
    bool clientNoContextTakeover;
    int serverMaxWindowBits;     // the client's offer; 15: not offered
    const char* negotiated;      // expected in the server's answer
};

class Compression : public ::testing::TestWithParam<Case> {};

// Starts the chosen peer with the case's server settings, then configures the client's
// permessage-deflate offer before connecting.
TEST_P(Compression, MessagesOfEverySizeComeBackWholeAndFragmented) {
    const Case& c = GetParam();
    test::Peer peer;
    if (c.node) {
        peer.port = test::FreePort();
        peer.process = std::make_unique<test::PeerProcess>(std::vector<std::string>{
            "node", test::PeersDir() + "/ws-deflate-server.mjs", "--port", std::to_string(peer.port), "--deflate",
            c.serverSettings});
        // The node peer needs its port polled before connecting; on failure the peer's log is
        // printed.
        ASSERT_TRUE(test::WaitForPort(peer.port)) << peer.process->Log();
    } else {
        peer = test::StartPythonPeer("ws-echo-server.py", {"--deflate", c.serverSettings});
    }
    Echoes echoes;
    TvynWSClient client;
    echoes.Attach(client);
    auto& pmd = client.Extensions.PerMessage_Deflate;
    pmd.Enabled = true;
    pmd.ClientNoContextTakeOver = c.clientNoContextTakeover;
    pmd.SetServerMaxWindowBits(c.serverMaxWindowBits);
    client.SetURL("ws://127.0.0.1:" + std::to_string(peer.port) + "/");
    client.SetActive(true);
    // Sending waits until the peer logs the negotiated extension string, which also checks what
    // the server answered to the offer.
    ASSERT_TRUE(peer.process->WaitForLog(c.negotiated)) << peer.process->Log();

    std::string kib, mib;
    // Repeats short text lines past 1 KiB, then cuts to exactly 1024 bytes.
    for (int i = 0; kib.size() < 1024; ++i) kib += "temperature " + std::to_string(i % 37) + "; ";
    kib.resize(1024);
    // The message alternates 4096-byte blocks: even blocks copy kib, and odd blocks take bits
    // 16–23 of a linear congruential sequence. For example, offsets 0–4095 are text and 4096–8191
    // are noise, so deflate meets both compressible and incompressible data.
    for (std::uint32_t x = 1; mib.size() < (1u << 20);) {  // half text, half noise
        x = x * 1103515245 + 12345;
        mib += (mib.size() / 4096) % 2 ? static_cast<char>(x >> 16) : kib[mib.size() % kib.size()];
    }
    // A fragment of 100 splits 1024 bytes into 11 frames (10 × 100 + 24), and 65536 splits 1 MiB
    // into 16 frames.
    const struct {
        std::string payload;
        bool binary;
        int fragment;  // frame size; 0: one frame
    } messages[] = {{"", false, 0}, {kib, false, 0}, {kib, false, 100}, {mib, true, 0}, {mib, true, 65536},
                    {kib, true, 0}, {"", true, 0}};
    for (const auto& m : messages) {
        if (m.binary) {
            TvynMemoryStream s;
            s.Write(m.payload.data(), m.payload.size());
            client.WriteData(s, m.fragment);
        } else {
            client.WriteData(m.payload, m.fragment);
        }
        // Exactly one echo is expected per message, in order, before the next message is sent.
        const std::string echo = echoes.Next();
        // EXPECT_TRUE with a trimmed message keeps a 1 MiB mismatch from being printed whole. Only
        // sizes, a 60-byte prefix and the start of the peer log are shown.
        EXPECT_TRUE(echo == (m.binary ? "binary " : "text ") + m.payload)
            << "size " << m.payload.size() << " fragment " << m.fragment << ": " << echo.size() << " bytes back, "
            << echo.substr(0, 60) << "\n" << peer.process->Log().substr(0, 2000);
    }
    client.SetActive(false);
}

// The Python peer's log puts a space after the JSON colon and the node peer's does not, hence the
// two forms of the expected string. A value of 15 means no server_max_window_bits is offered.
INSTANTIATE_TEST_SUITE_P(
    Peers, Compression,
    ::testing::Values(
        Case{"PythonDefaults", false, "on", false, 15, "\"extensions\": \"permessage-deflate"},
        Case{"PythonNoContextTakeoverBothSides", false, "server_no_context_takeover,client_no_context_takeover",
             false, 15, "server_no_context_takeover; client_no_context_takeover"},
        Case{"PythonClientWindow10", false, "client_max_window_bits=10", false, 15, "client_max_window_bits=10"},
        Case{"PythonClientAsksForNoTakeoverAndServerWindow10", false, "on", true, 10,
             "client_no_context_takeover; server_max_window_bits=10"},
        Case{"NodeDefaults", true, "on", false, 15, "\"extensions\":\"permessage-deflate"},
        Case{"NodeNoContextTakeoverBothSides", true, "server_no_context_takeover,client_no_context_takeover", false,
             15, "server_no_context_takeover"},
        Case{"NodeServerOnlyNoContextTakeover", true, "server_no_context_takeover", false, 15,
             "server_no_context_takeover"},
        Case{"NodeWindows9And10", true, "server_max_window_bits=9,client_max_window_bits=10", false, 15,
             "server_max_window_bits=9"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vyn
