// permessage-deflate and deflate-frame: offers, negotiation, RFC 7692's examples, context
// takeover, window sizes, failures and the inflation bound.
#include "transport/vynWebSocket_Extensions.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include "foundation/vynBase_Helpers.h"

namespace vyn {
namespace {

// Strips the spaces first, so that the spaced hex literals below parse as one run of digits.
TBytes Hex(const char* hex) { return HexToBytes(ReplaceAllText(hex, " ", "")); }

// Reads the whole stream back as a string; the tests compare inflated output with it.
std::string Text(const TvynMemoryStream& s) { return std::string(s.Bytes().begin(), s.Bytes().end()); }

TvynMemoryStream Stream(std::string_view bytes) {
    TvynMemoryStream s;
    s.Write(bytes.data(), bytes.size());
    return s;
}

// A negotiated side: enabled, mode set, the peer's answer decoded.
std::unique_ptr<TvynWSExtensions> Negotiated(TwsApplicationMode mode, std::string_view answer,
                                             const std::function<void(TvynWSExtensions&)>& configure = {}) {
    // configure runs before SetMode and DecodeExtensions, so the flags it changes, such as turning
    // DeflateFrame on, are in place when the mode is set and the answer is decoded.
    auto e = std::make_unique<TvynWSExtensions>();
    e->PerMessage_Deflate.Enabled = true;
    if (configure) configure(*e);
    e->SetMode(mode);
    e->DecodeExtensions(answer);
    return e;
}

// Compresses on one side and inflates on the other, as a frame's RSV1 would tell.
std::string RoundTrip(TvynWSExtensions& from, TvynWSExtensions& to, std::string_view text,
                      std::size_t* wire = nullptr) {
    // The stream is compressed in place by Deflate and inflated in place by Inflate, so the same
    // object carries the wire bytes and then the decoded text.
    TvynMemoryStream s = Stream(text);
    from.Deflate(s);
    if (wire) *wire = s.Size();
    // 0x81 is a final text frame; OR-ing in the sender's EncodeHeader adds its RSV bits, and
    // DecodeHeader uses them to decide whether Inflate has to decompress.
    to.DecodeHeader(static_cast<std::uint8_t>(0x81 | from.EncodeHeader()));
    to.Inflate(s);
    return Text(s);
}

TEST(Extensions, OfferLines) {
    // A fresh object offers nothing; once enabled, the offer asks for client_max_window_bits with
    // no value. Set values are joined by ';' without spaces, and deflate-frame goes on its own
    // line.
    TvynWSExtensions e;
    std::vector<std::string> offers;
    e.WriteHeader(offers);
    EXPECT_TRUE(offers.empty());
    e.PerMessage_Deflate.Enabled = true;
    e.WriteHeader(offers);
    EXPECT_EQ(offers, std::vector<std::string>{"permessage-deflate; client_max_window_bits"});
    e.PerMessage_Deflate.SetClientMaxWindowBits(10);
    e.PerMessage_Deflate.ClientNoContextTakeOver = true;
    e.PerMessage_Deflate.SetServerMaxWindowBits(12);
    e.PerMessage_Deflate.ServerNoContextTakeOver = true;
    e.DeflateFrame.Enabled = true;
    offers.clear();
    e.WriteHeader(offers);
    EXPECT_EQ(offers, (std::vector<std::string>{
                          "permessage-deflate; client_max_window_bits=10;client_no_context_takeover;"
                          "server_max_window_bits=12;server_no_context_takeover",
                          "x-webkit-deflate-frame"}));
}

TEST(Extensions, NegotiationOfServerParametersAndItsFailures) {
    auto e =
        Negotiated(appClient, "permessage-deflate; client_max_window_bits=10; server_no_context_takeover");
    EXPECT_TRUE(e->ExtensionNegotiated());
    EXPECT_EQ(e->PerMessage_Deflate.ClientMaxWindowBits(), 10);
    EXPECT_TRUE(e->PerMessage_Deflate.ServerNoContextTakeOver);
    EXPECT_EQ(e->List(), std::vector<std::string>{"permessage-deflate"});
    // An empty answer, or one naming only an unknown extension, leaves nothing negotiated and
    // throws nothing.
    EXPECT_FALSE(Negotiated(appClient, "")->ExtensionNegotiated());
    EXPECT_FALSE(Negotiated(appClient, "x-other")->ExtensionNegotiated());
    try {
        // 16 is outside the range of deflate window bits, so decoding the answer throws, and the
        // exact message text is checked.
        Negotiated(appClient, "permessage-deflate; client_max_window_bits=16");
        FAIL();
    } catch (const TvynWSException& x) {
        EXPECT_STREQ(x.what(), "Invalid Value for WindowBits 16");
    }
    // A value that is not a number throws as well.
    EXPECT_THROW(Negotiated(appClient, "permessage-deflate; server_max_window_bits=ten"), TvynWSException);
    // With permessage-deflate off and deflate-frame on, List names only the webkit extension.
    auto frame = Negotiated(appClient, "x-webkit-deflate-frame", [](TvynWSExtensions& x) {
        x.PerMessage_Deflate.Enabled = false;
        x.DeflateFrame.Enabled = true;
    });
    EXPECT_EQ(frame->List(), std::vector<std::string>{"x-webkit-deflate-frame"});
}

TEST(Extensions, Rfc7692ExamplesInflate) {
    const std::pair<std::vector<const char*>, std::vector<const char*>> cases[] = {
        {{"f2 48 cd c9 c9 07 00"}, {"Hello"}},
        {{"f2 48 cd c9 c9 07 00", "f2 00 11 00 00"}, {"Hello", "Hello"}},  // context takeover
        {{"00 05 00 fa ff 48 65 6c 6c 6f 00"}, {"Hello"}},                 // stored block
        {{"f3 48 cd c9 c9 07 00 00"}, {"Hello"}},                          // BFINAL set
        {{"f2 48 05 00 00 00 ff ff ca c9 c9 07 00"}, {"Hello"}},           // two blocks
    };
    for (const auto& [payloads, texts] : cases) {
        // Each case gets a fresh client, but the payloads within one case share it, so the second
        // "Hello" can refer back into the window of the first.
        auto e = Negotiated(appClient, "permessage-deflate");
        for (std::size_t i = 0; i < payloads.size(); ++i) {
            const TBytes bytes = Hex(payloads[i]);
            TvynMemoryStream s;
            s.Write(bytes);
            // 0xC1 is a final text frame with RSV1 set, which marks the payload as compressed.
            e->DecodeHeader(0xC1);
            e->Inflate(s);
            EXPECT_EQ(Text(s), texts[i]) << payloads[i];
        }
    }
}

TEST(Extensions, ContextTakeoverAndWindowsBothWays) {
    std::string text;  // 1000 bytes that do not compress much on their own
    // Numbers from multiplying i by a constant modulo 100000, comma-separated; resize trims to
    // exactly 1000 bytes so that the two messages differ only in their last byte.
    for (int i = 0; text.size() < 1000; ++i) text += std::to_string(i * 2654435761u % 100000) + ",";
    text.resize(1000);
    auto client = Negotiated(appClient, "permessage-deflate");
    auto server = Negotiated(appServer, "permessage-deflate");
    std::size_t first = 0, second = 0;
    EXPECT_EQ(RoundTrip(*client, *server, text + "1", &first), text + "1");
    EXPECT_EQ(RoundTrip(*client, *server, text + "2", &second), text + "2");
    EXPECT_LT(second, first);  // the second message refers back into the first
    EXPECT_EQ(RoundTrip(*server, *client, "from the server"), "from the server");

    // client_no_context_takeover makes the client start each message with a fresh compressor, so
    // two identical messages give the same wire size; the window is 9 bits.
    const char* noTakeover = "permessage-deflate; client_max_window_bits=9; client_no_context_takeover";
    auto c = Negotiated(appClient, noTakeover);
    auto s = Negotiated(appServer, noTakeover);
    EXPECT_EQ(RoundTrip(*c, *s, text, &first), text);
    EXPECT_EQ(RoundTrip(*c, *s, text, &second), text);
    EXPECT_EQ(first, second);
    std::string big;
    // Several hundred kilobytes of digits, far longer than a 512-byte window, checks long messages
    // under the small window in both directions.
    for (int i = 0; i < 100000; ++i) big += std::to_string(i * 7919 % 1000);
    EXPECT_EQ(RoundTrip(*c, *s, big), big);
    EXPECT_EQ(RoundTrip(*s, *c, big), big);
}

TEST(Extensions, EightBitWindowsWork) {
    std::string text;
    for (int i = 0; i < 2000; ++i) text += "{\"seq\":" + std::to_string(i) + ",\"status\":\"ok\"}";
    const char* answer = "permessage-deflate; client_max_window_bits=8; server_max_window_bits=8";
    auto client = Negotiated(appClient, answer);
    auto server = Negotiated(appServer, answer);
    for (int i = 0; i < 2; ++i) {
        std::size_t wire = 0;
        EXPECT_EQ(RoundTrip(*client, *server, text, &wire), text);
        // Even with 8-bit windows the repetitive JSON still shrinks on the wire.
        EXPECT_LT(wire, text.size());
        EXPECT_EQ(RoundTrip(*server, *client, text), text);
    }
    // What we send inflates with zlib's own 256-byte window.
    TvynMemoryStream s = Stream(text);
    // A fresh client, so this message refers to no earlier context and an independent inflater can
    // read it alone.
    auto fresh = Negotiated(appClient, answer);
    fresh->Deflate(s);
    TBytes in = s.Bytes();
    // Puts back the empty sync-flush tail that permessage-deflate drops from the end of every
    // message.
    in.insert(in.end(), {0x00, 0x00, 0xFF, 0xFF});
    z_stream z{};
    // Negative window bits make zlib inflate raw deflate with no zlib header, here with the 8-bit
    // window.
    ASSERT_EQ(inflateInit2(&z, -8), Z_OK);
    // The 64 spare bytes leave room beyond the expected size; out is then cut to total_out.
    std::string out(text.size() + 64, '\0');
    z.next_in = in.data();
    z.avail_in = static_cast<uInt>(in.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    // Z_OK rather than Z_STREAM_END, since the data ends in a sync flush and not a final block.
    EXPECT_EQ(inflate(&z, Z_SYNC_FLUSH), Z_OK);
    out.resize(z.total_out);
    inflateEnd(&z);
    EXPECT_EQ(out, text);
}

TEST(Extensions, EmptyMessagesCorruptStreamsAndTheInflationBound) {
    auto client = Negotiated(appClient, "permessage-deflate");
    TvynMemoryStream empty;
    client->Deflate(empty);  // an empty stored block, so that the peer's context stays whole
    // The single byte that remains once the trailing four bytes are dropped; EncodeHeader still
    // reports 0x40, RSV1, for this empty message.
    EXPECT_EQ(empty.Bytes(), TBytes{0x00});
    EXPECT_EQ(client->EncodeHeader(), 0x40);
    TvynMemoryStream none;
    client->DecodeHeader(0xC1);
    client->Inflate(none);  // an empty payload with RSV1 is delivered as it is
    EXPECT_EQ(none.Size(), 0u);

    // Four 0xFF bytes are not valid deflate data; zlib's Z_DATA_ERROR (-3) comes out in the
    // exception text.
    TvynMemoryStream corrupt = Stream("\xff\xff\xff\xff");
    client->DecodeHeader(0xC1);
    try {
        client->Inflate(corrupt);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "ZLib Error (-3)");
    }

    auto sender = Negotiated(appServer, "permessage-deflate");
    auto receiver = Negotiated(appClient, "permessage-deflate");
    // MaxInflatedSize caps how many bytes one message may inflate to on this receiver.
    receiver->PerMessage_Deflate.MaxInflatedSize = 65536;
    // 1 MiB of zero bytes deflates to a few kilobytes, so only the cap on output size, not the
    // input size, can stop it.
    TvynMemoryStream bomb = Stream(std::string(1 << 20, '\0'));
    sender->Deflate(bomb);
    EXPECT_LT(bomb.Size(), 8000u);  // a small message that would inflate to 1 MiB
    receiver->DecodeHeader(0xC1);
    try {
        receiver->Inflate(bomb);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "the message inflates past 65536 bytes");
    }
}

}  // namespace
}  // namespace vyn
