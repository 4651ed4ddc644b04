// Cross-check of the frame layer against Debian's python3-websockets: it parses the frames we
// write (as a server, so it insists on masking) and we read the frames it writes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/vynPlatform_MemorySocket.h"
#include "transport/vynWebSocket_Classes_Indy.h"
#include "ws_test_util.h"

namespace vyn {
namespace {

// Runs the Python frames tool once for a whole batch. Requests go one per line into a per-process
// temp directory, the tool reads them on stdin, and each output line is one answer. The directory
// is removed afterwards, and callers check the answer count.
std::vector<std::string> AskPeer(const std::vector<std::string>& requests) {
    const auto dir = std::filesystem::temp_directory_path() / ("vyn-ws-cross-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    {
        std::ofstream out(dir / "requests");
        for (const auto& r : requests) out << r << '\n';
    }
    const std::string command = "/usr/bin/python3 " VYN_TEST_PEERS_DIR "/ws-frames-tool.py < " +
                                (dir / "requests").string() + " > " + (dir / "answers").string();
    EXPECT_EQ(std::system(command.c_str()), 0) << "needs Debian's python3-websockets";
    std::vector<std::string> answers;
    std::ifstream in(dir / "answers");
    for (std::string line; std::getline(in, line);) answers.push_back(line);
    std::filesystem::remove_all(dir);
    return answers;
}

// Two lowercase hex digits per byte, high nibble first; for example 0x5A gives "5a".
std::string HexOf(std::string_view bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += kDigits[c >> 4];
        out += kDigits[c & 15];
    }
    return out;
}

// A connection on an in-memory socket with masking on, as a client must send, so the peer (acting
// as server) accepts its frames.
std::shared_ptr<TvynWSConnection> ClientOn(const std::shared_ptr<TvynMemorySocket>& socket) {
    auto conn = std::make_shared<TvynWSConnection>();
    conn->AttachSocket(socket);
    conn->Transport = trpRFC6455;
    conn->Masked = true;
    conn->SetEnabled(true);
    return conn;
}

// The peer answers each case as "OPCODE fin=N hex", with ";" between frames. 70000 bytes exceeds
// 0xFFFF, forcing the 8-byte length form, and 25 bytes at fragment size 10 give frames of 10, 10
// and 5.
TEST(WSCrossCheck, PeerParsesOurFrames) {
    const std::string big(70000, '\x5A');
    struct Case {
        std::function<void(TvynWSConnection&)> write;
        std::string want;
    };
    const std::vector<Case> cases = {
        {[](TvynWSConnection& c) { c.WriteData("Hello \xE2\x9C\x93"); },
         "TEXT fin=1 " + HexOf("Hello \xE2\x9C\x93")},
        {[](TvynWSConnection& c) { c.WriteData(""); }, "TEXT fin=1 "},
        {[&](TvynWSConnection& c) {
             TvynMemoryStream s;
             s.Write(big.data(), big.size());
             c.WriteData(s);
         },
         "BINARY fin=1 " + HexOf(big)},
        {[](TvynWSConnection& c) { c.WriteData(std::string(25, 'a'), 10); },
         "TEXT fin=0 " + HexOf(std::string(10, 'a')) + ";CONT fin=0 " + HexOf(std::string(10, 'a')) +
             ";CONT fin=1 " + HexOf(std::string(5, 'a'))},
        {[](TvynWSConnection& c) { c.Ping("are you there"); }, "PING fin=1 " + HexOf("are you there")},
        {[](TvynWSConnection& c) { c.SendCloseFrame(1001); }, "CLOSE fin=1 03e9"},
    };
    std::vector<std::string> requests;
    for (const auto& c : cases) {
        auto socket = std::make_shared<TvynMemorySocket>();
        auto conn = ClientOn(socket);
        c.write(*conn);
        std::string hex;
        // All bursts the connection wrote for one case are concatenated, so a fragmented message
        // arrives at the peer as one byte stream.
        for (const TBytes& w : socket->Written()) hex += HexOf(std::string(w.begin(), w.end()));
        requests.push_back("parse " + hex);
    }
    const auto answers = AskPeer(requests);
    ASSERT_EQ(answers.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_TRUE(answers[i] == cases[i].want) << "case " << i << ": " << answers[i].substr(0, 200);
    }
}

// Each "send" request lists frames as opcode:fin:hex, and the peer returns the encoded bytes as
// hex for the connection to read.
TEST(WSCrossCheck, WeReadPeerFrames) {
    struct Case {
        std::string ops;
        std::vector<std::string> want;
    };
    const std::string medium(300, 'm');
    const std::vector<Case> cases = {
        {"text:1:" + HexOf("h\xC3\xA9llo"), {"message h\xC3\xA9llo"}},
        {"binary:1:" + HexOf(medium), {"binary " + medium}},
        {"text:0:" + HexOf("par") + " ping:1:" + HexOf("x") + " cont:0:" + HexOf("ti") +
             " cont:1:" + HexOf("al"),
         {"message partial", "pong x"}},
        {"close:1:" + HexOf("\x03\xE9"
                            "bye"),
         {"closed 1001 bye"}},
    };
    std::vector<std::string> requests;
    for (const auto& c : cases) requests.push_back("send " + c.ops);
    const auto answers = AskPeer(requests);
    ASSERT_EQ(answers.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        auto socket = std::make_shared<TvynMemorySocket>();
        auto conn = ClientOn(socket);
        conn->ValidateUTF8 = true;
        std::vector<std::string> got;
        conn->OnMessage = [&](TvynWSConnection&, const std::string& t) { got.push_back("message " + t); };
        conn->OnBinary = [&](TvynWSConnection&, TvynMemoryStream& d) {
            got.push_back("binary " + std::string(d.Bytes().begin(), d.Bytes().end()));
        };
        // The whole answer is pushed before a single ReadData, so one read must handle several
        // frames, including a ping between fragments.
        socket->Push(HexToBytes(answers[i]));
        conn->ReadData();
        // Replies written by the connection are scanned for pongs (opcode 0xA); test::Parse
        // requires each written burst to hold exactly one frame.
        for (const TBytes& w : socket->Written()) {
            const auto f = test::Parse(w);
            if (f.Opcode() == 0xA) got.push_back("pong " + f.Payload);
        }
        // A close frame carrying 03 e9 and "bye" must surface as code 1001 with reason "bye".
        if (conn->Disconnected())
            got.push_back("closed " + std::to_string(conn->CloseCode()) + " " + conn->CloseReason());
        EXPECT_EQ(got, cases[i].want) << answers[i].substr(0, 200);
    }
}

}  // namespace
}  // namespace vyn
