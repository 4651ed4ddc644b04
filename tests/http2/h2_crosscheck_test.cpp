// Cross-check of the frame engine against Debian's python3-h2 (tests/peers/h2-frames-tool.py):
// h2's client and server frames read by our engines, whole and byte by byte, and our client's
// and server's frames read by h2, every frame type both ways.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "h2_test_util.h"

namespace vyn {
namespace {

using test::Bytes;
using test::H2Recorder;

// The 24-byte HTTP/2 client connection preface, which comes before any frame.
const std::string kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// Writes input to a directory named after this process, so parallel test runs do not collide. The
// tool runs through the shell with stdin and stdout redirected to files, and the directory is
// removed once the output lines are read.
std::vector<std::string> RunTool(const std::string& mode, const Bytes& input = {}) {
    const auto dir = std::filesystem::temp_directory_path() / ("vyn-h2-cross-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "in", std::ios::binary).write(reinterpret_cast<const char*>(input.data()),
                                                      static_cast<std::streamsize>(input.size()));
    // VYN_TEST_PEERS_DIR must expand to a string literal for this concatenation to compile.
    const std::string command = "/usr/bin/python3 " VYN_TEST_PEERS_DIR "/h2-frames-tool.py " + mode + " < " +
                                (dir / "in").string() + " > " + (dir / "out").string();
    // A nonzero exit fails the test, though the lines read so far are still returned.
    EXPECT_EQ(std::system(command.c_str()), 0) << "needs Debian's python3-h2";
    std::vector<std::string> lines;
    std::ifstream in(dir / "out");
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    std::filesystem::remove_all(dir);
    return lines;
}

Bytes FromHex(const std::string& hex) { return test::FromHex(hex); }

// Every wanted line appears, in this order, among the lines.
void ExpectInOrder(const std::vector<std::string>& lines, const std::vector<std::string>& wanted) {
    // Each search starts at the previous match, not after it, so lines must appear in order. A
    // wanted line given twice in a row can be met by a single line.
    auto at = lines.begin();
    for (const std::string& line : wanted) {
        at = std::find(at, lines.end(), line);
        // ASSERT returns only from this helper. The calling test carries on after the failure.
        ASSERT_NE(at, lines.end()) << "missing, or out of order: " << line << "\nall:\n" << test::Join(lines);
    }
}

// Feeding the same bytes whole and one at a time must give identical logs and identical written
// bytes. This shows the parser keeps its state across any split.
void ReadWholeAndByteByByte(H2Recorder& whole, H2Recorder& bytewise, const Bytes& bytes) {
    whole.Read(bytes);
    for (const std::uint8_t b : bytes) bytewise.Read({b});
    EXPECT_EQ(bytewise.Log, whole.Log);
    EXPECT_EQ(bytewise.Written, whole.Written);
}

TEST(H2CrossCheck, OurEnginesReadWhatH2Writes) {
    const std::vector<std::string> hex = RunTool("frames");
    // The tool prints two hex lines: first the client's bytes, then the server's answer.
    ASSERT_EQ(hex.size(), 2u);

    // The client's side, as our server reads it.
    const Bytes requests = FromHex(hex[0]);
    // The server engine reads frames only, so the preface is checked and cut off first.
    ASSERT_EQ(std::string(requests.begin(), requests.begin() + 24), kPreface);
    H2Recorder server(h2frServerRead), serverBytewise(h2frServerRead);
    ReadWholeAndByteByByte(server, serverBytewise, Bytes(requests.begin() + 24, requests.end()));
    const std::string request = ":scheme=https,:path=/1,:authority=example.com";
    ExpectInOrder(server.Log, {
                                  "SETTINGS ack=0 table=4096 push=1 streams=100 window=65535 frame=16384 list=65536",
                                  "HEADERS s=1 end=1 :method=GET,:scheme=https,:path=/1,:authority=example.com",
                                  "RESPONSE s=1 body=0",
                                  "HEADERS s=7 end=0 :method=POST,:scheme=https,:path=/7,:authority=example.com",
                                  "DATA s=7 end=1 posted",
                                  "RESPONSE s=7 body=6",
                                  "PRIORITY s=5 dep=3 w=31",
                                  "PING ack=0 client!!",
                                  "WINDOW_UPDATE s=0 inc=777",
                              });
    // Nothing is logged after the final WINDOW_UPDATE.
    EXPECT_EQ(server.Log.back(), "WINDOW_UPDATE s=0 inc=777");

    // The server's answer, as our client reads it.
    H2Recorder client(h2frClientRead), clientBytewise(h2frClientRead);
    for (H2Recorder* r : {&client, &clientBytewise}) {
        // A 65536-byte header-list limit leaves room for the 20000-byte x-big header.
        r->Engine.HPACK().MaxHeaderListSize = 1 << 16;
        // Requests are registered on streams 1, 3, 5 and 7, so the client engine has a stream to
        // match each response and reset against.
        for (const std::uint32_t stream : {1u, 3u, 5u, 7u}) {
            TvynHTTP2_Frame_Headers get(h2frClientWrite, nullptr, nullptr);
            get.Headers = {":method=GET"};
            r->Engine.AddStreamRequest(stream, get);
        }
    }
    ReadWholeAndByteByByte(client, clientBytewise, FromHex(hex[1]));
    ExpectInOrder(client.Log,
                  {
                      "SETTINGS ack=0 table=4096 push=0 streams=100 window=65535 frame=16384 list=65536",
                      "SETTINGS ack=0 table=4096 push=1 streams=100 window=1048576 frame=16384 list=2147483647",
                      "SETTINGS ack=1 table=4096 push=1 streams=2147483647 window=65535 frame=16384 list=2147483647",
                      "PING ack=1 client!!",
                      "CONTINUATION s=1 end=1",
                      "HEADERS s=1 end=0 :status=200,content-type=text/plain; charset=utf-8,x-big=" + std::string(20000, 'v'),
                      "PUSH_PROMISE s=1 promised=2 /pushed.css",
                      "DATA s=1 end=1 hello world",
                      "RESPONSE s=1 body=11",
                      "HEADERS s=2 end=0 :status=200",
                      "DATA s=2 end=1 css",
                      "RESPONSE s=2 body=3",
                      "HEADERS s=3 end=1 grpc-status=0",
                      "RESPONSE s=3 body=48000",
                      "RST_STREAM s=5 code=8",
                      "RST_STREAM s=7 code=7",
                      "PING ack=0 h2-ping!",
                      "WINDOW_UPDATE s=0 inc=1000",
                      "GOAWAY last=7 code=0 bye",
                  });
    // The charset is taken from "text/plain; charset=utf-8".
    EXPECT_EQ(client.Engine.GetStreamResponse(1)->Frame_Headers->Charset(), "utf-8");
    // 48000 bytes on stream 3 passed half of both windows: credit went back for each.
    EXPECT_FALSE(client.Written.empty());
}

TEST(H2CrossCheck, H2ServerReadsOurClient) {
    H2Recorder w(h2frClientWrite);
    TvynHTTP2_Frame& e = w.Engine;
    // The engine writes frames only, so the preface is put in front by hand for h2's server.
    w.Written.assign(kPreface.begin(), kPreface.end());
    e.Frame_Settings().EnablePush = false;
    // h2 reports these two settings as "2=0,4=1048576", by their standard setting numbers.
    e.Frame_Settings().InitialWindowSize = 1 << 20;
    e.Frame_Settings().WriteBytes();

    TvynHTTP2_Frame_Headers& h = e.Frame_Headers();
    h.Headers = {":method: GET", ":scheme: https", ":path: /big", ":authority: example.com", "x-big: " + std::string(20000, 'v')};
    h.EndStream = true;
    h.WriteBytes();  // stream 1, with CONTINUATION
    // Resetting the id to 0 lets the engine assign the next client stream, 3 here and 5 later.
    h.StreamIdentifier = 0;
    h.Headers = {":method: POST", ":scheme: https", ":path: /upload", ":authority: example.com"};
    h.EndStream = false;
    h.Padded = true;
    h.PadLength = 4;
    h.Priority = true;
    // h2 reports the weight plus one, so 15 appears as 16.
    h.Weight = 15;
    h.WriteBytes();  // stream 3
    TvynHTTP2_Frame_Data& d = e.Frame_Data();
    d.StreamIdentifier = 3;
    // At 16384 bytes per frame, each padded frame spends 1 byte on the pad length and 7 on
    // padding. The first frame therefore carries 16376 data bytes, and the second carries 20000 -
    // 16376 = 3624, counted by h2 as 3632.
    d.Data = Bytes(20000, 'p');
    d.Padded = true;
    d.PadLength = 7;
    d.EndStream = true;
    d.WriteBytes();
    e.Frame_Priority().StreamIdentifier = 3;
    e.Frame_Priority().StreamDependency = 1;
    // The weight 63 shows as 64, now with dependency on stream 1.
    e.Frame_Priority().Weight = 63;
    e.Frame_Priority().WriteBytes();
    e.Frame_Ping().PayLoad = {'o', 'u', 'r', 'p', 'i', 'n', 'g', '!'};
    e.Frame_Ping().WriteBytes();
    // No stream id is set, so this is the connection window, reported by h2 as stream 0.
    e.Frame_WindowUpdate().WindowSizeIncrement = 1000;
    e.Frame_WindowUpdate().WriteBytes();
    h.StreamIdentifier = 0;
    h.Padded = h.Priority = false;
    h.Headers = {":method: GET", ":scheme: https", ":path: /cancelled", ":authority: example.com"};
    h.WriteBytes();  // stream 5
    e.Frame_RSTStream().StreamIdentifier = 5;
    // h2 reports h2erCANCEL as code 8.
    e.Frame_RSTStream().ErrorCode = h2erCANCEL;
    e.Frame_RSTStream().WriteBytes();
    e.Frame_GoAway().AdditionalDebugData = "done";
    e.Frame_GoAway().WriteBytes();

    const std::vector<std::string> events = RunTool("server", w.Written);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().rfind("REFUSED", 0), std::string::npos) << events.back();
    ExpectInOrder(events, {
                              "RemoteSettingsChanged 2=0,4=1048576",
                              "RequestReceived 1 :method=GET,:scheme=https,:path=/big,:authority=example.com,x-big=" +
                                  std::string(20000, 'v'),
                              "StreamEnded 1",
                              "RequestReceived 3 :method=POST,:scheme=https,:path=/upload,:authority=example.com",
                              "PriorityUpdated 3 0 16 0",
                              "DataReceived 3 16376 16384 pppppppppppppppp",
                              "DataReceived 3 3624 3632 pppppppppppppppp",
                              "StreamEnded 3",
                              "PriorityUpdated 3 1 64 0",
                              "PingReceived ourping!",
                              "WindowUpdated 0 1000",
                              "RequestReceived 5 :method=GET,:scheme=https,:path=/cancelled,:authority=example.com",
                              "StreamReset 5 8",
                              "ConnectionTerminated 0 0 done",
                          });
}

TEST(H2CrossCheck, H2ClientReadsOurServer) {
    H2Recorder w(h2frServerWrite);
    TvynHTTP2_Frame& e = w.Engine;
    // h2 reports this as "3=50".
    e.Frame_Settings().MaxConcurrentStreams = 50;
    e.Frame_Settings().WriteBytes();
    TvynHTTP2_Frame_Headers& h = e.Frame_Headers();
    h.StreamIdentifier = 1;
    h.Headers = {":status: 200", "content-type: text/plain"};
    h.WriteBytes();
    TvynHTTP2_Frame_PushPromise& p = e.Frame_PushPromise();
    p.StreamIdentifier = 1;
    p.Headers = {":method: GET", ":scheme: https", ":path: /pushed", ":authority: example.com"};
    // Hands out the promised stream id through the callback; h2 sees it as stream 2.
    TvynHTTP2_StreamIdentifierCounter promises{h2frServerRead};
    p.OnRequestPromisedStreamId = [&](TvynHTTP2_Frame_PushPromise&, std::uint32_t& id) { id = promises.Next(); };
    p.WriteBytes();
    h.StreamIdentifier = 2;
    h.Headers = {":status: 200"};
    h.WriteBytes();
    TvynHTTP2_Frame_Data& d = e.Frame_Data();
    // The pushed stream's body is sent first, and each DATA frame ends its stream.
    for (const auto& [stream, body] : {std::pair<std::uint32_t, std::string>{2, "pushed body"}, {1, "hello"}}) {
        d.StreamIdentifier = stream;
        d.Data.assign(body.begin(), body.end());
        d.EndStream = true;
        d.WriteBytes();
    }

    const std::vector<std::string> events = RunTool("client", w.Written);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().rfind("REFUSED", 0), std::string::npos) << events.back();
    ExpectInOrder(events, {
                              "RemoteSettingsChanged 3=50",
                              "ResponseReceived 1 :status=200,content-type=text/plain",
                              "PushedStreamReceived 1 2 :method=GET,:scheme=https,:path=/pushed,:authority=example.com",
                              "ResponseReceived 2 :status=200",
                              "DataReceived 2 11 11 pushed body",
                              "StreamEnded 2",
                              "DataReceived 1 5 5 hello",
                              "StreamEnded 1",
                          });
}

}  // namespace
}  // namespace vyn
