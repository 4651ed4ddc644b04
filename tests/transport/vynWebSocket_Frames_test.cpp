// The frame decoder and writer on their own: bytes in, what happened out.
#include "transport/vynWebSocket_Frames.h"

#include <gtest/gtest.h>

#include "ws_test_util.h"

namespace vyn {
namespace {

using test::Frame;
using Event = TvynWSFrameDecoder::TEvent;

// Feeds `bytes` in pieces of `piece` and writes down what happened, one line per event.
std::string Decode(TBytes bytes, std::size_t piece, TvynWSFrameDecoder decoder = {}) {
    std::string log;
    // Each piece is fed until the decoder reports NeedMore. One Feed may consume only part of the
    // chunk, so the chunk and the position advance by Consumed and the rest is fed again.
    for (std::size_t at = 0; at < bytes.size();) {
        const std::size_t n = std::min(piece, bytes.size() - at);
        std::span<std::uint8_t> chunk(bytes.data() + at, n);
        for (;;) {
            const auto r = decoder.Feed(chunk);
            chunk = chunk.subspan(r.Consumed);
            at += r.Consumed;
            // Read for every event, so that a FrameStart line shows the header of the frame that
            // just began.
            const auto& f = decoder.Frame();
            if (r.Event == Event::NeedMore) break;
            if (r.Event == Event::FrameStart) {
                log += "start " + std::to_string(f.OpCode) + (f.Continuation ? " cont" : "") + (f.Fin ? " fin" : "") +
                       " " + std::to_string(f.Length) + "|";
            } else if (r.Event == Event::Payload) {
                log += std::string(r.Payload.begin(), r.Payload.end()) + "|";
            } else if (r.Event == Event::FrameEnd) {
                log += "end|";
            } else {
                // An error ends decoding at once; the log ends with the code and the text, which
                // the error table matches as a suffix.
                return log + "error " + std::to_string(decoder.ErrorCode()) + " " + decoder.Error();
            }
        }
    }
    // A frame that ended with the last byte still tells its end.
    if (decoder.Feed({}).Event == Event::FrameEnd) log += "end|";
    return log;
}

// Payloads as the decoder hands them out, merged, so that pieces of any size compare equal.
std::string Merged(std::string log) {
    // Splits the log on '|' and writes each item after a '|', except that a payload item following
    // another payload item is appended directly. For example "start 1 fin 5|hel|lo|end|" becomes
    // "|start 1 fin 5|hello|end".
    std::string out;
    std::size_t pos = 0;
    bool payload = false;
    while (pos < log.size()) {
        const std::size_t bar = log.find('|', pos);
        const std::string item = log.substr(pos, bar - pos);
        // Any item that is not a start, an end or an error counts as payload.
        const bool isPayload = item.rfind("start ", 0) != 0 && item != "end" && item.rfind("error", 0) != 0;
        if (!(isPayload && payload)) out += "|";
        out += item;
        payload = isPayload;
        // With no bar left, the item was the last one, and the loop stops.
        pos = bar == std::string::npos ? log.size() : bar + 1;
    }
    return out;
}

TBytes Cat(std::initializer_list<TBytes> parts) {
    TBytes out;
    for (const TBytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

TEST(FrameDecoder, AnyPieceSizeDecodesTheSame) {
    // Frames masked with this key check that the decoder unmasks the payload, including when the
    // key is split across pieces.
    const std::array<std::uint8_t, 4> key{0x11, 0x22, 0x33, 0x44};
    const TBytes stream = Cat({
        Frame(0x81, "hello"),
        Frame(0x82, std::string(300, 'b'), &key),
        Frame(0x02, "frag1"),
        Frame(0x89, "ping", &key),  // a control frame between fragments
        Frame(0x80, "frag2"),
        Frame(0x82, std::string(70000, 'L')),
        Frame(0x8A, ""),
    });
    const std::string whole = Merged(Decode(stream, stream.size()));
    // The 60 characters are "|start 1 fin 5|" (15), "hello|" (6), "end|" (4), "start 2 fin 300|"
    // (16) and 19 'b's.
    EXPECT_EQ(whole.substr(0, 60), "|start 1 fin 5|hello|end|start 2 fin 300|" + std::string(19, 'b'));
    // The ping between the fragments has its own start and end, and the final fragment is still
    // reported with the message's opcode 2 and the cont flag.
    EXPECT_NE(whole.find("|start 2 5|frag1|end|start 4 fin 4|ping|end|start 2 cont fin 5|frag2|end|"),
              std::string::npos);
    // The empty pong has a start and an end but no payload item.
    EXPECT_TRUE(whole.ends_with("|end|start 5 fin 0|end")) << whole.substr(whole.size() - 40);
    // Pieces as small as one byte split headers, masking keys and extended lengths across Feed
    // calls.
    for (std::size_t piece : {1, 2, 3, 7, 13, 125, 4096}) {
        EXPECT_EQ(Merged(Decode(stream, piece)), whole) << "pieces of " << piece;
    }
}

// name becomes the test name, extension sets ExtensionNegotiated, and expected is the suffix the
// log must end with.
struct BadFrame {
    const char* name;
    TBytes bytes;
    bool extension;
    std::string expected;
};

class FrameDecoderErrors : public ::testing::TestWithParam<BadFrame> {};

TEST_P(FrameDecoderErrors, FailWithTheirTextAndCode) {
    TvynWSFrameDecoder decoder;
    decoder.ExtensionNegotiated = GetParam().extension;
    // The limit that the case split across fragments crosses: 600 plus 600 bytes, although each
    // frame alone is under 1000.
    decoder.MaxMessageSize = 1000;
    // Decode takes the decoder by value, so each piece size starts from the same configured
    // decoder; both whole input and single bytes must fail the same way.
    for (std::size_t piece : {std::size_t{1}, GetParam().bytes.size()}) {
        const std::string log = Decode(GetParam().bytes, piece, decoder);
        EXPECT_TRUE(log.ends_with(GetParam().expected)) << "pieces of " << piece << ": " << log;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, FrameDecoderErrors,
    ::testing::Values(
        BadFrame{"ReservedOpcode", Frame(0x83, ""), false, "error 1002 Invalid Control OptCode"},
        BadFrame{"RsvWithoutExtension", Frame(0xC1, "x"), false,
                 "error 1002 Invalid value of RSV while no Extension Negotiated"},
        BadFrame{"Rsv2WithExtension", Frame(0xA1, "x"), true, "error 1002 Invalid value of RSV"},
        BadFrame{"Rsv1OnAControlFrame", Frame(0xC9, ""), true, "error 1002 Invalid value of RSV"},
        BadFrame{"Rsv1OnAContinuation", Cat({Frame(0x41, "a"), Frame(0xC0, "b")}), true,
                 "error 1002 Invalid value of RSV"},
        BadFrame{"FragmentedControl", Frame(0x09, ""), false, "error 1002 Control Message must not be fragmented"},
        BadFrame{"LongControl", Frame(0x89, std::string(126, 'p')), false,
                 "error 1002 Control frames are only allowed to have payload up to and including 125 octets"},
        BadFrame{"ContinuationFirst", Frame(0x80, "x"), false,
                 "error 1002 Unfragmented message after continuation frame with FIN"},
        BadFrame{"TextInsideAMessage", Cat({Frame(0x02, "a"), Frame(0x81, "b")}), false,
                 "error 1002 OpCode error, received opText after Continuation not finished"},
        BadFrame{"HugeLength", {0x82, 127, 0, 0, 0, 0, 0x80, 0, 0, 0}, false,
                 "error 1009 Frame payload of 2147483648 bytes is too large"},
        BadFrame{"MessageOverTheLimitAcrossFragments",
                 Cat({Frame(0x02, std::string(600, 'a')), Frame(0x80, std::string(600, 'b'))}), false,
                 "error 1009 Message larger than the limit of 1000 bytes"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FrameWriter, WhatItWritesDecodesBack) {
    TvynWSFrameWriter writer;
    for (bool masked : {false, true}) {
        writer.Masked = masked;
        for (std::size_t size : {0, 1, 125, 126, 65535, 65536}) {
            const std::string payload(size, 'w');
            TBytes out;
            writer.Append(out, {reinterpret_cast<const std::uint8_t*>(payload.data()), size}, opBinary, true);
            // The header is 2 bytes, plus 2 for lengths 126 to 65535 or 8 above that, plus 4 for
            // the mask key. For example a masked 65536-byte payload gives 65536 + 2 + 8 + 4 =
            // 65550.
            EXPECT_EQ(out.size(), size + 2 + (size < 126 ? 0 : size <= 65535 ? 2 : 8) + (masked ? 4 : 0));
            // An empty payload gives no payload item, so no extra '|' comes before "end".
            EXPECT_EQ(Merged(Decode(out, 7)), "|start 2 fin " + std::to_string(size) + "|" + payload +
                                                  (size ? "|" : "") + "end")
                << size << (masked ? " masked" : "");
        }
    }
}

}  // namespace
}  // namespace vyn
