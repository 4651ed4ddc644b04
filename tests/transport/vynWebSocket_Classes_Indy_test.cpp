/*
 * Exercises the WebSocket connection class over an in-memory socket. The Conn fixture attaches a
 * masked RFC 6455 client connection to a memory socket, records every message, binary and fragment
 * callback as a string, and parses what the connection wrote back into frames. The tests cover
 * decoding (feeding a byte at a time, fragment modes, protocol errors with their close codes,
 * close payloads, pong matching, UTF-8 rules) and writing (length forms, masking keys,
 * fragmentation, streaming modes, send queues and their limits, failing writes). Further tests
 * cover permessage-deflate, raw TCP end-of-frame scanning, and identity and subscriptions. Errors
 * reach the test as TvynWSException, and the close frame is read back from the socket's writes.
 */
#include "transport/vynWebSocket_Classes_Indy.h"

#include <gtest/gtest.h>

#include <functional>

#include <thread>

#include <cstring>

#include "platform/vynPlatform_MemorySocket.h"
#include "transport/vynWebSocket_Extensions.h"
#include "ws_test_util.h"

namespace vyn {
namespace {

using test::Frame;
using test::H;
using MemorySocket = TvynMemorySocket;
using test::Parse;

// A framed client connection on a memory socket, recording what it delivers.
class Conn : public ::testing::Test {
protected:
    // Tests call SetUp again partway through to start over, so events is cleared and a fresh
    // connection and socket are built.
    void SetUp() override {
        events.clear();
        conn = std::make_shared<TvynWSConnection>();
        socket = std::make_shared<MemorySocket>();
        conn->AttachSocket(socket);
        conn->Transport = trpRFC6455;
        // As a client the connection masks what it writes; several tests check the Masked bit on
        // written frames.
        conn->Masked = true;
        conn->SetEnabled(true);
        conn->OnMessage = [this](TvynWSConnection&, const std::string& t) {
            events.push_back("message " + t);
        };
        conn->OnBinary = [this](TvynWSConnection&, TvynMemoryStream& d) {
            events.push_back("binary " + std::string(d.Bytes().begin(), d.Bytes().end()));
        };
        // Records the opcode, whether more fragments follow, and the stream's bytes at that
        // moment; in frgAll mode the stream holds the payload accumulated so far.
        conn->OnFragmented = [this](TvynWSConnection&, TvynMemoryStream& d, TOpcode op, bool more) {
            events.push_back("fragment " + std::to_string(op) + (more ? " more " : " last ") +
                             std::string(d.Bytes().begin(), d.Bytes().end()));
        };
    }

    // Each call is one arrival followed by one read pass over it.
    void Feed(const TBytes& bytes) {
        socket->Push(bytes);
        conn->ReadData();
    }
    void FeedBytewise(const TBytes& bytes) {
        // One byte per read pass forces the decoder to resume in the middle of headers, lengths
        // and payloads.
        for (std::uint8_t b : bytes) Feed({b});
    }
    // Feeds bytes that must end the connection with `text`; returns the close code sent.
    int FeedFailing(const TBytes& bytes, const std::string& text) {
        try {
            Feed(bytes);
            // If no exception is raised, the test fails here, but disconnection and the close code
            // are still checked.
            ADD_FAILURE() << "no error for " << test::Hex(bytes);
        } catch (const TvynWSException& e) {
            EXPECT_EQ(e.what(), text);
        }
        EXPECT_TRUE(conn->Disconnected());
        return LastCloseCode();
    }
    // Returns the code of the first close frame found (opcode 8), decoded big-endian from its
    // first two payload bytes. It returns -1 for a close frame without a code and 0 when no close
    // frame was written. Only the first frame of each write is parsed.
    int LastCloseCode() {
        for (const TBytes& w : socket->Written()) {
            const auto f = Parse(w);
            if (f.Opcode() == 8)
                return f.Payload.size() >= 2 ? (std::uint8_t(f.Payload[0]) << 8 | std::uint8_t(f.Payload[1]))
                                             : -1;
        }
        return 0;
    }
    std::vector<test::WrittenFrame> WrittenFrames() {
        std::vector<test::WrittenFrame> out;
        for (const TBytes& w : socket->Written())
            for (auto& f : test::ParseAll(w)) out.push_back(std::move(f));
        return out;
    }

    std::shared_ptr<TvynWSConnection> conn;
    std::shared_ptr<MemorySocket> socket;
    std::vector<std::string> events;
};

// ---- decoding -----------------------------------------------------------------------------------

TEST_F(Conn, Rfc6455Examples) {
    Feed(H("81 05 48 65 6c 6c 6f"));
    Feed(H("81 85 37 fa 21 3d 7f 9f 4d 51 58"));  // masked by the sender: accepted too
    // This frame and the next carry "Hel" and "lo" as a text message completed by a FIN
    // continuation, giving the third "message Hello".
    Feed(H("01 03 48 65 6c"));
    Feed(H("80 02 6c 6f"));
    EXPECT_EQ(events, (std::vector<std::string>{"message Hello", "message Hello", "message Hello"}));
}

TEST_F(Conn, ByteAtATimeDecodesLikeWhole) {
    const std::string big(70000, 'b');
    const std::string mid(300, 'm');
    // 70000 bytes needs the 64-bit length form and 300 bytes the 16-bit one; a ping sits between
    // the fragments of "partial".
    TBytes all = Frame(0x82, big);
    for (const TBytes& f : {Frame(0x81, mid), Frame(0x01, "par"), Frame(0x89, "p"), Frame(0x80, "tial")}) {
        all.insert(all.end(), f.begin(), f.end());
    }
    Feed(all);
    const auto whole = events;
    // The only writes so far are pong answers, so feeding byte by byte must produce the same
    // number.
    const auto pongs = socket->Written().size();
    SetUp();
    FeedBytewise(all);
    EXPECT_TRUE(events == whole);
    EXPECT_EQ(socket->Written().size(), pongs);
    // The three events are the binary frame, the 300-byte text and "partial"; the ping produces no
    // event.
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0], "binary " + big);
    EXPECT_EQ(events[2], "message partial");
}

struct FragmentCase {
    const char* name;
    TwsFragmentedMessages mode;
    std::vector<std::string> want;
};

class Fragments : public Conn, public ::testing::WithParamInterface<FragmentCase> {};

TEST_P(Fragments, ThreeFramesPerMode) {
    // Each case feeds the same fragmented text followed by a single-frame binary message. In
    // frgAll mode each fragment event carries the accumulated payload and is followed by the whole
    // message; a single frame also gets a fragment event.
    conn->FragmentedMessages = GetParam().mode;
    Feed(Frame(0x01, "ab"));
    Feed(Frame(0x00, "cd"));
    Feed(Frame(0x80, "ef"));
    Feed(Frame(0x82, "whole"));  // a single-frame message afterwards
    EXPECT_EQ(events, GetParam().want);
}

INSTANTIATE_TEST_SUITE_P(
    Modes, Fragments,
    ::testing::Values(FragmentCase{"OnlyBuffer", frgOnlyBuffer, {"message abcdef", "binary whole"}},
                      FragmentCase{"OnlyFragmented",
                                   frgOnlyFragmented,
                                   {"fragment 1 more ab", "fragment 1 more cd", "fragment 1 last ef",
                                    "fragment 2 last whole"}},
                      FragmentCase{"All",
                                   frgAll,
                                   {"fragment 1 more ab", "fragment 1 more abcd", "fragment 1 last abcdef",
                                    "message abcdef", "fragment 2 last whole", "binary whole"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Conn, PingBetweenFragmentsIsAnsweredAndTheMessageCompletes) {
    Feed(Frame(0x01, "Hel"));
    // A ping arriving mid-message is answered at once and must not disturb the fragments being
    // collected.
    Feed(Frame(0x89, "are you there"));
    Feed(Frame(0x80, "lo"));
    EXPECT_EQ(events, (std::vector<std::string>{"message Hello"}));
    const auto frames = WrittenFrames();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].Opcode(), 0xA);
    EXPECT_TRUE(frames[0].Fin());
    EXPECT_TRUE(frames[0].Masked);
    // The pong echoes the ping's payload as a single masked frame.
    EXPECT_EQ(frames[0].Payload, "are you there");
}

struct ErrorCase {
    const char* name;
    std::vector<TBytes> frames;
    const char* text;
    int code;
};

class ProtocolErrors : public Conn, public ::testing::WithParamInterface<ErrorCase> {};

TEST_P(ProtocolErrors, CloseWithTextAndCode) {
    const auto& c = GetParam();
    // UTF-8 checking is switched on only for the InvalidUtf8 case's sake. Every frame but the last
    // is fed normally, and the last must raise the error.
    conn->ValidateUTF8 = true;
    for (std::size_t i = 0; i + 1 < c.frames.size(); ++i) Feed(c.frames[i]);
    EXPECT_EQ(FeedFailing(c.frames.back(), c.text), c.code);
    // A protocol error disconnects the socket exactly once.
    EXPECT_EQ(socket->Disconnects(), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Rfc6455, ProtocolErrors,
    ::testing::Values(
        ErrorCase{"ContinuationWithoutMessage",
                  {Frame(0x80, "x")},
                  "Unfragmented message after continuation frame with FIN",
                  1002},
        ErrorCase{"TextWhileUnfinished",
                  {Frame(0x01, "a"), Frame(0x81, "b")},
                  "OpCode error, received opText after Continuation not finished",
                  1002},
        ErrorCase{"BinaryWhileUnfinished",
                  {Frame(0x02, "a"), Frame(0x82, "b")},
                  "OpCode error, received opBinary after Continuation not finished",
                  1002},
        ErrorCase{"TextAfterPingBetweenFragments",
                  {Frame(0x01, "a"), Frame(0x89, ""), Frame(0x81, "b")},
                  "OpCode error, received opText after Continuation not finished",
                  1002},
        ErrorCase{"ReservedOpcode", {Frame(0x83, "")}, "Invalid Control OptCode", 1002},
        ErrorCase{"ReservedControlOpcode", {Frame(0x8B, "")}, "Invalid Control OptCode", 1002},
        ErrorCase{"RsvWithoutExtension",
                  {Frame(0xC1, "x")},
                  "Invalid value of RSV while no Extension Negotiated",
                  1002},
        ErrorCase{"FragmentedPing", {Frame(0x09, "x")}, "Control Message must not be fragmented", 1002},
        ErrorCase{"LongPing",
                  {Frame(0x89, std::string(126, 'p'))},
                  "Control frames are only allowed to have payload up to and including 125 octets",
                  1002},
        ErrorCase{"OneByteClose", {Frame(0x88, "\x03")}, "Invalid Payload length for close code", 1002},
        ErrorCase{"InvalidUtf8", {Frame(0x81, "\xED\xA0\x80")}, "Invalid UTF8 message", 1007},
        ErrorCase{"TwoGigabytePayload",
                  {H("82 7F 00 00 00 00 80 00 00 00")},
                  "Frame payload of 2147483648 bytes is too large",
                  1009}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Conn, ErrorsWithoutCleanDisconnectSendNoCloseFrame) {
    // With CleanDisconnect off, the error path disconnects without writing a close frame.
    conn->CleanDisconnect = false;
    FeedFailing(Frame(0x83, ""), "Invalid Control OptCode");
    EXPECT_TRUE(socket->Written().empty());
}

TEST_F(Conn, ErrorsWithoutExceptionsJustDisconnect) {
    // Without exceptions Feed returns normally, yet the connection still disconnects and sends
    // 1002.
    conn->RaiseDisconnectExceptions = false;
    Feed(Frame(0x83, ""));
    EXPECT_TRUE(conn->Disconnected());
    EXPECT_EQ(LastCloseCode(), 1002);
}

struct CloseCase {
    const char* name;
    std::string payload;
    int sent;    // the code we answer with
    bool error;  // raises "Invalid close code"
};

class ClosePayloads : public Conn, public ::testing::WithParamInterface<CloseCase> {};

TEST_P(ClosePayloads, AnswerAndValidation) {
    const auto& c = GetParam();
    // A rejected code raises an error and is answered with 1002; an accepted code, or an empty
    // payload, is answered with 1000 rather than echoed.
    if (c.error) {
        EXPECT_EQ(FeedFailing(Frame(0x88, c.payload), "Invalid close code"), c.sent);
    } else {
        Feed(Frame(0x88, c.payload));
        EXPECT_TRUE(conn->Disconnected());
        EXPECT_EQ(LastCloseCode(), c.sent);
    }
}

// Encodes a close code as two big-endian bytes, e.g. 1000 becomes 0x03 0xE8.
std::string Code(int code) { return {static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)}; }

INSTANTIATE_TEST_SUITE_P(
    Codes, ClosePayloads,
    ::testing::Values(
        CloseCase{"Empty", "", 1000, false}, CloseCase{"Code999", Code(999), 1002, true},
        CloseCase{"Code1005", Code(1005), 1002, true}, CloseCase{"Code2999", Code(2999), 1002, true},
        CloseCase{"Code5000", Code(5000), 1002, true}, CloseCase{"Code0", Code(0), 1002, true},
        CloseCase{"Code1000", Code(1000), 1000, false}, CloseCase{"Code1011", Code(1011), 1000, false},
        CloseCase{"Code3000", Code(3000), 1000, false}, CloseCase{"Code4999", Code(4999), 1000, false},
        CloseCase{"ReasonSkipsTheRangeCheck", Code(5000) + "bye", 1000, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Conn, CloseReasonIsKept) {
    // Both the code and the reason after it are kept on the connection.
    Feed(Frame(0x88, Code(4001) + "going away"));
    EXPECT_EQ(conn->CloseCode(), 4001);
    EXPECT_EQ(conn->CloseReason(), "going away");
}

TEST_F(Conn, MaskedEmptyCloseDisconnectsAtOnce) {
    const std::array<std::uint8_t, 4> key{1, 2, 3, 4};
    // A masking key on an empty close payload does not change the handling: the connection
    // disconnects and answers 1000.
    Feed(Frame(0x88, "", &key));
    EXPECT_TRUE(conn->Disconnected());
    EXPECT_EQ(LastCloseCode(), 1000);
}

TEST_F(Conn, PongMatching) {
    // Pongs are matched against outstanding pings by payload in any order. A pong arriving while
    // no ping is pending is ignored, but a non-matching pong while one is pending ends the
    // connection with 1000.
    conn->Ping("one");
    conn->Ping("two");
    Feed(Frame(0x8A, "two"));
    EXPECT_EQ(conn->Pong(), "two");
    EXPECT_EQ(conn->PendingPings(), 1u);
    Feed(Frame(0x8A, "one"));
    EXPECT_EQ(conn->PendingPings(), 0u);
    Feed(Frame(0x8A, "stray"));  // no ping waiting: ignored
    EXPECT_FALSE(conn->Disconnected());
    EXPECT_NE(conn->LastPing(), TvynDateTime{});
    EXPECT_NE(conn->LastPong(), TvynDateTime{});
    conn->Ping("three");
    EXPECT_EQ(FeedFailing(Frame(0x8A, "nobody"), "Received Pong is different from Sent Ping"), 1000);
}

TEST_F(Conn, Utf8Rule) {
    conn->ValidateUTF8 = true;
    Feed(Frame(0x81, "caf\xC3\xA9 \xF0\x9F\x99\x82"));
    Feed(Frame(0x81, "ends in \xF4"));  // a lone F4 as the very last byte is accepted
    EXPECT_EQ(events.size(), 2u);
    EXPECT_EQ(FeedFailing(Frame(0x81, "\xED\xA0\x80"), "Invalid UTF8 message"), 1007);
}

TEST_F(Conn, Utf8RuleTable) {
    // Boundary cases: overlong two-, three- and four-byte forms, surrogates starting ED A0, values
    // beyond F4 8F BF BF, a bad lead byte and a truncated three-byte sequence. An F4 is accepted
    // only as the final byte.
    const std::pair<const char*, bool> cases[] = {
        {"\xC2\x80", true},
        {"\xC1\xBF", false},
        {"\xE0\xA0\x80", true},
        {"\xE0\x9F\xBF", false},
        {"\xED\x9F\xBF", true},
        {"\xED\xA0\x80", false},
        {"\xF0\x90\x80\x80", true},
        {"\xF0\x8F\xBF\xBF", false},
        {"\xF4\x8F\xBF\xBF", true},
        {"\xF4\x90\x80\x80", false},
        {"\xF5\x80\x80\x80", false},
        {"\xF4", true},
        {"a\xF4", true},
        {"\xF4"
         "a",
         false},
        {"\xFF", false},
        {"\xE2\x82", false},
    };
    for (const auto& [text, valid] : cases)
        EXPECT_EQ(detail::ValidUtf8Message(text), valid) << test::Hex(TBytes(text, text + std::strlen(text)));
}

// ---- writing ------------------------------------------------------------------------------------

TEST_F(Conn, LengthFormsMaskAndKeys) {
    // Payload size paired with header length form: up to 125 uses 1 byte, 126 to 65535 adds a
    // 16-bit length (3), and 65536 adds a 64-bit one (9). Each frame is a binary frame with FIN
    // (0x82).
    const std::pair<std::size_t, std::size_t> cases[] = {{125, 1}, {126, 3}, {65535, 3}, {65536, 9}, {0, 1}};
    for (const auto& [size, form] : cases) {
        socket->ClearWritten();
        TvynMemoryStream data;
        data.Write(std::string(size, 'z').data(), size);
        conn->WriteData(data);
        const auto frames = WrittenFrames();
        ASSERT_EQ(frames.size(), 1u);
        EXPECT_EQ(frames[0].LengthForm, form) << size;
        EXPECT_EQ(frames[0].Byte0, 0x82);
        EXPECT_TRUE(frames[0].Masked);
        EXPECT_EQ(frames[0].Payload, std::string(size, 'z'));
    }
    // Across 2000 single-byte writes, no masking key may contain a byte of 255.
    for (int i = 0; i < 2000; ++i) {
        socket->ClearWritten();
        conn->WriteData("k");
        const auto key = WrittenFrames()[0].Key;
        ASSERT_EQ(std::count(key.begin(), key.end(), 255), 0);
    }
}

TEST_F(Conn, TextFragmentedBySize) {
    // 25 bytes in fragments of 10 give 10, 10 and 5: a text frame without FIN, then continuations,
    // the last one with FIN.
    conn->WriteData(std::string(25, 'a'), 10, stmNone);
    const auto f = WrittenFrames();
    ASSERT_EQ(f.size(), 3u);
    EXPECT_EQ(std::make_tuple(f[0].Opcode(), f[0].Fin(), f[0].Payload.size()),
              std::make_tuple(1, false, 10u));
    EXPECT_EQ(std::make_tuple(f[1].Opcode(), f[1].Fin(), f[1].Payload.size()),
              std::make_tuple(0, false, 10u));
    EXPECT_EQ(std::make_tuple(f[2].Opcode(), f[2].Fin(), f[2].Payload.size()), std::make_tuple(0, true, 5u));
}

TEST_F(Conn, StreamingModes) {
    // Only stmFirst uses a data opcode (1 for text, 2 for binary); the other modes write
    // continuations. stmLast and stmContinueAndLast set FIN.
    const std::tuple<TwsStreaming, int, bool> cases[] = {
        {stmFirst, 1, false}, {stmContinue, 0, false}, {stmLast, 0, true}, {stmContinueAndLast, 0, true}};
    for (const auto& [mode, opcode, fin] : cases) {
        socket->ClearWritten();
        conn->WriteData("chunk", 0, mode);
        TvynMemoryStream bin;
        bin.Write("chunk", 5);
        conn->WriteData(bin, 0, mode);
        const auto f = WrittenFrames();
        ASSERT_EQ(f.size(), 2u);
        EXPECT_EQ(f[0].Opcode(), opcode) << mode;
        EXPECT_EQ(f[1].Opcode(), opcode == 1 ? 2 : opcode) << mode;
        EXPECT_EQ(f[0].Fin(), fin) << mode;
        EXPECT_EQ(f[1].Fin(), fin) << mode;
    }
    socket->ClearWritten();
    // 7 bytes in fragments of 3 give three continuation frames, and only the last has FIN.
    conn->WriteData(std::string(7, 'c'), 3, stmContinueAndLast);
    const auto f = WrittenFrames();
    ASSERT_EQ(f.size(), 3u);
    EXPECT_EQ(f[0].Opcode(), 0);
    EXPECT_TRUE(f[2].Fin());
}

TEST_F(Conn, NothingIsWrittenBeforeEnabledButPings) {
    conn->SetEnabled(false);
    // Data written before the connection is enabled is dropped without error, while pings still go
    // out.
    conn->WriteData("dropped");
    EXPECT_TRUE(socket->Written().empty());
    conn->Ping("still");
    ASSERT_EQ(WrittenFrames().size(), 1u);
    EXPECT_EQ(WrittenFrames()[0].Opcode(), 9);
}

TEST_F(Conn, WriteFailureMarksDisconnected) {
    socket->FailWrites = true;
    try {
        conn->WriteData("x");
        FAIL();
    } catch (const TvynWSException& e) {
        // The socket's error text is appended to the connection's own message, and the failure
        // also marks the connection disconnected.
        EXPECT_STREQ(e.what(), "Error writing message Connection reset by peer.");
    }
    EXPECT_TRUE(conn->Disconnected());
}

TEST_F(Conn, SendQueuesWaitForTheReadingPassAndGoOutInOneWrite) {
    // With a queue level set, writes are queued until FlushSendQueues, which sends everything in
    // one socket write with level 0 first.
    conn->QueueOptions.Text.Level = qmLevel1;
    conn->QueueOptions.Ping.Level = qmLevel0;
    conn->WriteData("later");
    conn->WriteData("later still");
    conn->Ping("p");
    EXPECT_TRUE(socket->Written().empty());
    EXPECT_EQ(conn->QueuedWrites(), 3u);
    EXPECT_EQ(socket->Wakes(), 2);  // once per queue that was empty, not per write
    conn->FlushSendQueues();
    EXPECT_EQ(conn->QueuedWrites(), 0u);
    EXPECT_EQ(socket->Written().size(), 1u);
    const auto f = WrittenFrames();
    ASSERT_EQ(f.size(), 3u);
    EXPECT_EQ(f[0].Opcode(), 9);  // level 0 before level 1
    EXPECT_EQ(f[1].Payload, "later");
    EXPECT_EQ(f[2].Payload, "later still");
    // After Disconnect, a flush writes nothing, even for data queued beforehand.
    conn->WriteData("never");
    conn->Disconnect();
    socket->ClearWritten();
    conn->FlushSendQueues();
    EXPECT_TRUE(socket->Written().empty());
}

TEST_F(Conn, SendQueuesAreBounded) {
    conn->QueueOptions.Text.Level = qmLevel1;
    // With 600 bytes already queued, another 600-byte block would exceed the 1000-byte limit.
    conn->SendBufferLimit = 1000;
    conn->WriteTimeOut = 50;
    const std::string block(600, 'q');
    conn->WriteData(block);
    const std::string full = "Error writing message Send queue full: 600 bytes wait to be sent; the message was not queued.";
    // Another thread waits for room for WriteTimeOut, then gives up.
    std::thread other([&] {
        try {
            conn->WriteData(block);
            ADD_FAILURE();
        } catch (const TvynWSException& e) {
            EXPECT_EQ(e.what(), full);
        }
    });
    other.join();
    // The reading thread, which empties the queues, is refused at once; once it has emptied
    // them there is room again.
    conn->FlushSendQueues();
    conn->WriteData(block);
    try {
        conn->WriteData(block);
        ADD_FAILURE();
    } catch (const TvynWSException& e) {
        EXPECT_EQ(e.what(), full);
    }
    conn->FlushSendQueues();
    // Only the first block and the block written after the flush went out.
    EXPECT_EQ(WrittenFrames().size(), 2u);
}

// Every write of a busy connection's life fails in turn: whichever it is, the connection ends
// disconnected, the failure reaches the caller as the connection's own error, nothing hangs,
// and (under AddressSanitizer) nothing leaks or is touched after it is gone.
TEST(ConnectionWriteFailures, EveryWriteMayFail) {
    // Runs the life with writes failing from the `failAt`th on; how many writes were made.
    const auto run = [](int failAt) {
        auto socket = std::make_shared<MemorySocket>();
        // Writes fail from the failAt-th one on; -1 lets all of them through.
        socket->FailAfterWrites = failAt;
        auto conn = std::make_shared<TvynWSConnection>();
        conn->AttachSocket(socket);
        conn->Transport = trpRFC6455;
        conn->Masked = true;
        // With disconnect exceptions off, write failures still raise, so the catch below accepts
        // only "Error writing message" errors.
        conn->RaiseDisconnectExceptions = false;
        conn->SetEnabled(true);
        TvynMemoryStream binary;
        binary.Write(TBytes(3000, 0xB1));
        const std::vector<std::function<void()>> steps = {
            [&] { conn->WriteData("text"); },
            [&] { conn->WriteData(std::string(70000, 't'), 1000); },  // in 1000-byte frames
            [&] { conn->WriteData(binary, 0, stmFirst); },
            [&] { conn->WriteData(binary, 0, stmLast); },
            [&] { conn->Ping("p"); },
            [&] {
                socket->Push(Frame(0x89, "peer ping"));  // answered with a pong
                conn->ReadData();
            },
            [&] {
                conn->QueueOptions.Binary.Level = qmLevel1;
                conn->WriteData(binary);
                conn->WriteData(binary);
                conn->FlushSendQueues();
            },
            [&] { conn->Close(1000); },
        };
        for (const auto& step : steps) {
            try {
                step();
            } catch (const TvynWSException& e) {
                EXPECT_TRUE(std::string(e.what()).starts_with("Error writing message")) << e.what();
            }
        }
        EXPECT_TRUE(conn->Disconnected());
        // The count of writes that succeeded, since the memory socket records only those.
        return static_cast<int>(socket->Written().size());
    };
    const int writes = run(-1);  // all go through; the close at the end disconnects
    // The 70000-byte text in 1000-byte frames alone accounts for 70 writes.
    EXPECT_GT(writes, 70);
    for (int failAt = 0; failAt < writes; ++failAt) {
        SCOPED_TRACE(failAt);
        // Exactly failAt writes succeed, so after the first failure nothing more is written.
        EXPECT_EQ(run(failAt), failAt);  // nothing is written after the failure
    }
}

// permessage-deflate negotiated on the connection, with a server-side peer for the other end.
class Compressed : public Conn {
protected:
    void SetUp() override {
        Conn::SetUp();
        // The connection negotiates as client and the peer as server, so data deflated by the peer
        // must be inflated by the connection.
        conn->Extensions = Side(appClient);
        peer = Side(appServer);
    }
    static std::unique_ptr<TvynWSExtensions> Side(TwsApplicationMode mode) {
        auto e = std::make_unique<TvynWSExtensions>();
        e->PerMessage_Deflate.Enabled = true;
        e->SetMode(mode);
        e->DecodeExtensions("permessage-deflate");
        return e;
    }
    std::string Deflated(std::string_view text) {
        TvynMemoryStream s;
        s.Write(text.data(), text.size());
        peer->Deflate(s);
        return std::string(s.Bytes().begin(), s.Bytes().end());
    }
    std::unique_ptr<TvynWSExtensions> peer;
};

TEST_F(Compressed, AFragmentedMessageWithAPingBetweenIsInflatedOnceWhole) {
    conn->FragmentedMessages = frgAll;  // no fragment events for a compressed message
    const std::string z = Deflated("Hello compressed world");
    Feed(Frame(0x41, z.substr(0, 5)));  // RSV1 on the first frame only
    Feed(Frame(0x89, "p"));
    Feed(Frame(0x00, z.substr(5, 5)));
    // The payload is reassembled across all three frames, with the ping between them, and then
    // inflated in one pass.
    Feed(Frame(0x80, z.substr(10)));
    EXPECT_EQ(events, std::vector<std::string>{"message Hello compressed world"});
    Feed(Frame(0x82, "plain"));  // an uncompressed message in between stays as it is
    // 0xC2 is a compressed single-frame binary message: it produces only the binary event, while
    // the plain frame in frgAll mode produces both a fragment event and a binary event.
    Feed(Frame(0xC2, Deflated("again")));
    EXPECT_EQ(events, (std::vector<std::string>{"message Hello compressed world", "fragment 2 last plain",
                                                "binary plain", "binary again"}));
}

TEST_F(Compressed, WritesCarryRsv1OnTheFirstFrameOnly) {
    // The 300 bytes are compressed once and then cut into 4-byte frames; the peer inflates their
    // concatenation after reading the first header byte.
    conn->WriteData(std::string(300, 'x'), 4);
    auto frames = WrittenFrames();
    ASSERT_GE(frames.size(), 2u);
    EXPECT_EQ(frames[0].Byte0, 0x41);  // text, RSV1, more to come
    for (std::size_t i = 1; i < frames.size(); ++i) EXPECT_EQ(frames[i].Byte0 & 0x70, 0);
    std::string payload;
    for (const auto& f : frames) payload += f.Payload;
    TvynMemoryStream s;
    s.Write(payload.data(), payload.size());
    peer->DecodeHeader(frames[0].Byte0);
    peer->Inflate(s);
    EXPECT_EQ(std::string(s.Bytes().begin(), s.Bytes().end()), std::string(300, 'x'));
    socket->ClearWritten();
    conn->WriteData("streamed", 0, stmFirst);  // streaming writes go uncompressed
    EXPECT_EQ(WrittenFrames()[0].Byte0, 0x01);
}

TEST_F(Compressed, CorruptStreamsAndRsvOnControlFramesCloseTheConnection) {
    // Corrupt deflate data and RSV1 on a ping both close with 1002.
    EXPECT_EQ(FeedFailing(Frame(0xC1, "\xff\xff\xff\xff"), "Error Deflating Frame: ZLib Error (-3)"), 1002);
    SetUp();
    EXPECT_EQ(FeedFailing(Frame(0xC9, "p"), "Invalid value of RSV"), 1002);
}

TEST_F(Conn, CloseAndDisconnect) {
    // Close writes the close frame and marks the connection disconnected; Disconnect also closes
    // the socket.
    conn->Close(4000);
    EXPECT_TRUE(conn->Disconnected());
    EXPECT_EQ(LastCloseCode(), 4000);
    EXPECT_EQ(socket->Disconnects(), 0);  // the socket stays open for the component to close
    SetUp();
    conn->Disconnect(1001);
    EXPECT_EQ(LastCloseCode(), 1001);
    EXPECT_EQ(socket->Disconnects(), 1);
    conn->Disconnect(1001);  // once only
    EXPECT_EQ(socket->Disconnects(), 1);
}

// ---- raw TCP ------------------------------------------------------------------------------------

TEST_F(Conn, RawTcpScanning) {
    conn->Transport = trpTCP;
    // Without an end-of-frame marker, each read is delivered as one binary message.
    Feed(H("61 62 63"));
    Feed(H("64 65 66 67 68"));
    EXPECT_EQ(events, (std::vector<std::string>{"binary abc", "binary defgh"}));

    events.clear();
    conn->TCPEndOfFrameScanBuffer = eofScanAllBytes;
    // With CRLF as marker and all bytes scanned, a message ends after each marker, which is kept.
    // The leftover "e" waits until "\r" and "\n" arrive in separate reads.
    conn->AddTCPEndOfFrame(H("0D 0A"));
    Feed(H("61 62 0D 0A 63 64 0D 0A 65"));
    Feed(H("0D"));
    Feed(H("0A"));
    EXPECT_EQ(events, (std::vector<std::string>{"binary ab\r\n", "binary cd\r\n", "binary e\r\n"}));

    events.clear();
    conn->TCPEndOfFrameScanBuffer = eofScanLatestBytes;
    // The two reads join into a single message ending at the marker.
    Feed(H("78 0D"));
    Feed(H("79 0D 0A"));
    EXPECT_EQ(events, (std::vector<std::string>{"binary x\ry\r\n"}));

    // Raw writes and pings pass unchanged; closing sends no close frame.
    conn->WriteData("raw");
    conn->Ping("ping");
    // Close in TCP mode writes nothing, so only the two raw writes appear.
    conn->Close();
    const auto w = socket->Written();
    ASSERT_EQ(w.size(), 2u);
    EXPECT_EQ(std::string(w[0].begin(), w[0].end()), "raw");
    EXPECT_EQ(std::string(w[1].begin(), w[1].end()), "ping");
}

TEST_F(Conn, RawTcpWithoutMarkerDeliversEachRead) {
    // The fixture was rebuilt, so no marker is registered and the scan mode alone does not hold
    // data back.
    conn->Transport = trpTCP;
    conn->TCPEndOfFrameScanBuffer = eofScanAllBytes;
    Feed(H("01 02"));
    EXPECT_EQ(events.size(), 1u);
}

// ---- identity, subscriptions, protocol objects --------------------------------------------------

TEST_F(Conn, GuidsSubscriptionsAndProtocolObjects) {
    TvynWSConnection other;
    // Each Guid has 32 characters, differs between instances and stays the same across calls.
    EXPECT_EQ(conn->Guid().size(), 32u);
    EXPECT_NE(conn->Guid(), other.Guid());
    EXPECT_EQ(conn->Guid(), conn->Guid());
    std::vector<std::string> subs;
    conn->OnSubscription = [&](TvynWSConnection&, const std::string& c) { subs.push_back(c); };
    // The duplicate "a" triggers no second callback.
    conn->DoSubscribe("a,b,a");
    EXPECT_EQ(subs, (std::vector<std::string>{"a", "b"}));
    // Subscribed is true if any name in the list is subscribed, and also for an empty list.
    EXPECT_TRUE(conn->Subscribed("x,b"));
    EXPECT_TRUE(conn->Subscribed(""));
    conn->DoUnSubscribe("b");
    EXPECT_FALSE(conn->Subscribed("b"));
    conn->SetProtocolObject("k", std::make_shared<std::string>("mine"));
    EXPECT_EQ(*conn->ProtocolObject<std::string>("k"), "mine");
    // An unknown key yields nullptr.
    EXPECT_EQ(conn->ProtocolObject<std::string>("none"), nullptr);
}

}  // namespace
}  // namespace vyn
