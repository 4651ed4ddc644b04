// The HTTP/2 frame engine on hand-built input: partial input, every frame type's rules and
// error texts, stream states, header validation, both directions of flow control and the
// bounds on what a peer can make us hold.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "h2_test_util.h"

namespace vyn {
namespace {

using test::Bytes;
using test::Cat;
using test::H2Frame;
using test::H2Recorder;
using test::Setting;
using test::U32;

// Copies the characters as bytes, with no terminating zero.
Bytes Text(const std::string& text) { return {text.begin(), text.end()}; }

// A client's reading engine with requests open on streams 1 and 3.
struct ClientRead : H2Recorder {
    // Plays the server's HPACK encoder; every block sent to one ClientRead must come from its
    // PeerEncoder in send order, or the engine's decoder table falls out of step.
    TvynHTTP2_HPACK PeerEncoder;
    explicit ClientRead(std::int64_t initialWindowSize = 65535) : H2Recorder(h2frClientRead) {
        Engine.InitialWindowSize = initialWindowSize;
        // Registering requests on streams 1 and 3 makes responses there legal; any other odd
        // stream, such as 5, is still idle and refused.
        TvynHTTP2_Frame_Headers request(h2frClientWrite, nullptr, nullptr);
        request.Headers = {":method=GET"};
        Engine.AddStreamRequest(1, request);
        Engine.AddStreamRequest(3, request);
    }
    Bytes Response(std::uint32_t stream, std::uint8_t flags,
                   const std::vector<std::pair<std::string, std::string>>& fields) {
        // END_HEADERS is always added, so each response is one complete block; callers add flags
        // such as END_STREAM.
        return H2Frame(h2ftHEADERS, flags | h2flEndHeaders, stream, test::Block(PeerEncoder, fields));
    }
};

Bytes SampleConversation(ClientRead& c) {
    // The block is built once and split after its third byte, so the header block spans a HEADERS
    // frame without END_HEADERS and a CONTINUATION that ends it.
    const Bytes block = test::Block(c.PeerEncoder, {{":status", "200"}, {"content-type", "text/plain"},
                                                    {"content-length", "11"}});
    const Bytes first(block.begin(), block.begin() + 3);
    const Bytes rest(block.begin() + 3, block.end());
    // The padded DATA holds pad length 3, "hello " and three pad bytes; with "world" the body is
    // 11 bytes, matching content-length 11, so the response completes.
    return Cat({H2Frame(h2ftSETTINGS, 0, 0, Cat({Setting(3, 100), Setting(4, 1 << 20)})),
                H2Frame(h2ftHEADERS, 0, 1, first), H2Frame(h2ftCONTINUATION, h2flEndHeaders, 1, rest),
                H2Frame(h2ftDATA, h2flPadded, 1, Cat({{3}, Text("hello "), {0, 0, 0}})),
                H2Frame(h2ftDATA, h2flEndStream, 1, Text("world")), H2Frame(h2ftPING, 0, 0, Text("12345678")),
                H2Frame(0xfa, 0, 1, Text("extension")), H2Frame(h2ftGOAWAY, 0, 0, Cat({U32(1), U32(0), Text("bye")}))});
}

TEST(H2Frame, AnyPieceSizeGivesTheSameFrames) {
    ClientRead whole;
    whole.Read(SampleConversation(whole));
    // The CONTINUATION line comes before HEADERS because the headers are reported only once the
    // block ends, and the frame of type 0xfa leaves no line at all.
    EXPECT_EQ(whole.Log, (std::vector<std::string>{
                             "SETTINGS ack=0 table=4096 push=1 streams=100 window=1048576 frame=16384 list=2147483647",
                             "CONTINUATION s=1 end=1",
                             "HEADERS s=1 end=0 :status=200,content-type=text/plain,content-length=11",
                             "DATA s=1 end=1 hello world", "RESPONSE s=1 body=11", "PING ack=0 12345678",
                             "GOAWAY last=1 code=0 bye"}));
    // Piece sizes of 1, 8, 9, 10 and 17 cut the input inside, exactly at and just past the 9-byte
    // frame headers, checking that partial input is held until a whole frame is there.
    for (const std::size_t piece : {1, 2, 8, 9, 10, 17}) {
        ClientRead split;
        const Bytes bytes = SampleConversation(split);
        for (std::size_t at = 0; at < bytes.size(); at += piece) {
            split.Read(Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                             bytes.begin() + static_cast<std::ptrdiff_t>(std::min(bytes.size(), at + piece))));
        }
        EXPECT_EQ(split.Log, whole.Log) << "pieces of " << piece;
        // After the last byte the engine is waiting for the next frame header, holding nothing
        // half read.
        EXPECT_EQ(split.Engine.ReadState(), h2rsHeaderWait);
    }
}

TEST(H2Frame, APingHeaderOfLengthSevenFailsBeforeItsPayload) {
    ClientRead c;
    // Only the 9 header bytes are sent; the error already appears, so the PING length is checked
    // from the header before any payload arrives.
    c.Read(Bytes{0, 0, 7, h2ftPING, 0, 0, 0, 0, 0});
    ASSERT_EQ(c.Log.size(), 1u);
    EXPECT_EQ(c.Log[0], "ERROR 6 GOAWAY 0: PING FRAME: Frame size must be 8 octets.");
}

struct BadInput {
    const char* name;
    Bytes bytes;
    // Logged as "ERROR <code> <GOAWAY|RST> <stream>: <text>", the codes being the RFC 7540 error
    // codes (1 protocol, 3 flow control, 5 stream closed, 6 frame size, 11 enhance your calm).
    std::string error;  // as H2Recorder::Read logs it
};

class H2FrameRefuses : public testing::TestWithParam<BadInput> {};

TEST_P(H2FrameRefuses, WithItsCodeAndText) {
    ClientRead c;
    c.Read(GetParam().bytes);
    ASSERT_FALSE(c.Log.empty());
    // Only the last line is checked, since earlier frames of a case may log normally.
    EXPECT_EQ(c.Log.back(), GetParam().error);
}

// One indexed field, so the block is complete on its own.
const Bytes kBlock200 = {0x88};  // ":status: 200" from the static table

// Flag 4 is END_HEADERS. TooLong sends 16385 bytes against the 16384 default.
// ConnectionIncrementZero sets only the reserved top bit, leaving increment 0. A zero increment on
// stream 1 is a stream error (RST 1), on stream 0 a connection error. In PadOverPriorityFields,
// pad length 2 plus 5 priority bytes leaves one block byte, fewer than the padding.
// DependsOnItself makes stream 1 depend on 1. Any frame other than CONTINUATION inside an open
// block gets the same text, whatever its type or stream.
INSTANTIATE_TEST_SUITE_P(
    Frames, H2FrameRefuses,
    testing::Values(
        BadInput{"TooLong", H2Frame(h2ftDATA, 0, 1, Bytes(16385)),
                 "ERROR 6 GOAWAY 0: Frame size greater than MaxFrameSize: 16384"},
        BadInput{"DataOnZero", H2Frame(h2ftDATA, 0, 0), "ERROR 1 GOAWAY 0: DATA FRAME: Stream Identifier can not be zero."},
        BadInput{"HeadersOnZero", H2Frame(h2ftHEADERS, 4, 0, kBlock200),
                 "ERROR 1 GOAWAY 0: HEADER FRAME: Stream Identifier can not be zero."},
        BadInput{"PriorityOnZero", H2Frame(h2ftPRIORITY, 0, 0, Bytes(5)),
                 "ERROR 1 GOAWAY 0: PRIORITY FRAME: Stream Identifier can not be zero."},
        BadInput{"ResetOnZero", H2Frame(h2ftRST_STREAM, 0, 0, U32(0)),
                 "ERROR 1 GOAWAY 0: RST_STREAM FRAME: Stream Identifier can not be zero."},
        BadInput{"SettingsOnStream", H2Frame(h2ftSETTINGS, 0, 1),
                 "ERROR 1 GOAWAY 0: SETTINGS FRAME: Stream Identifier can not be greater than zero."},
        BadInput{"PushOnZero", H2Frame(h2ftPUSH_PROMISE, 4, 0, U32(2)),
                 "ERROR 1 GOAWAY 0: PUSH PROMISE FRAME: Stream Identifier can not be zero."},
        BadInput{"PingOnStream", H2Frame(h2ftPING, 0, 1, Bytes(8)),
                 "ERROR 1 GOAWAY 0: PING FRAME: Stream Identifier can not be greater than zero."},
        BadInput{"GoAwayOnStream", H2Frame(h2ftGOAWAY, 0, 1, Bytes(8)),
                 "ERROR 1 GOAWAY 0: GO AWAY: Stream Identifier can not be greater than zero."},
        BadInput{"SettingsAckWithPayload", H2Frame(h2ftSETTINGS, h2flAck, 0, Setting(1, 0)),
                 "ERROR 6 GOAWAY 0: When Settings FRAME has ACK enabled, payload must be empty."},
        BadInput{"SettingsOf5", H2Frame(h2ftSETTINGS, 0, 0, Bytes(5)),
                 "ERROR 6 GOAWAY 0: SETTINGS FRAME: Payload must be multiple of 6 octets."},
        BadInput{"InitialWindow2Pow31", H2Frame(h2ftSETTINGS, 0, 0, Setting(4, 2147483648u)),
                 "ERROR 3 GOAWAY 0: Invalid Initial Window Size"},
        BadInput{"EnablePush2", H2Frame(h2ftSETTINGS, 0, 0, Setting(2, 0x100)), "ERROR 1 GOAWAY 0: Invalid value Enable Push"},
        BadInput{"MaxFrameSizeLow", H2Frame(h2ftSETTINGS, 0, 0, Setting(5, 16383)), "ERROR 1 GOAWAY 0: Invalid Max Frame Size"},
        BadInput{"MaxFrameSizeHigh", H2Frame(h2ftSETTINGS, 0, 0, Setting(5, 16777216)), "ERROR 1 GOAWAY 0: Invalid Max Frame Size"},
        BadInput{"WindowUpdateOf8", H2Frame(h2ftWINDOW_UPDATE, 0, 0, Bytes(8, 1)),
                 "ERROR 6 GOAWAY 0: WINDOW UPDATE FRAME: Payload must be multiple of 4 octets."},
        BadInput{"ConnectionIncrementZero", H2Frame(h2ftWINDOW_UPDATE, 0, 0, U32(0x80000000u)),
                 "ERROR 1 GOAWAY 0: WINDOW UPDATE FRAME: WindowSizeIncrement value must be between 1 and 2^30"},
        BadInput{"StreamIncrementZero", H2Frame(h2ftWINDOW_UPDATE, 0, 1, U32(0)),
                 "ERROR 1 RST 1: WINDOW UPDATE FRAME: WindowSizeIncrement value must be between 1 and 2^30"},
        BadInput{"PriorityOf4", H2Frame(h2ftPRIORITY, 0, 1, Bytes(4)), "ERROR 6 RST 1: Frame Size Error."},
        BadInput{"ResetOf3", H2Frame(h2ftRST_STREAM, 0, 1, Bytes(3)), "ERROR 6 GOAWAY 0: Frame Size Error."},
        BadInput{"GoAwayOf7", H2Frame(h2ftGOAWAY, 0, 0, Bytes(7)), "ERROR 6 GOAWAY 0: Frame Size Error."},
        BadInput{"PadLongerThanData", H2Frame(h2ftDATA, h2flPadded, 1, Bytes{4, 1, 2, 3}),
                 "ERROR 1 GOAWAY 0: Padding Length is invalid."},
        BadInput{"PaddedWithoutPadLength", H2Frame(h2ftDATA, h2flPadded, 1), "ERROR 1 GOAWAY 0: Padding Length is invalid."},
        BadInput{"PadOverPriorityFields", H2Frame(h2ftHEADERS, h2flPadded | h2flPriority | 4, 1, Bytes{2, 0, 0, 0, 0, 16, 0x88}),
                 "ERROR 1 GOAWAY 0: Padding Length is invalid."},
        BadInput{"DependsOnItself", H2Frame(h2ftHEADERS, h2flPriority | 4, 1, Cat({U32(1), {16}, kBlock200})),
                 "ERROR 1 GOAWAY 0: Stream cannot depends on itself."},
        BadInput{"DataAfterOpenBlock", Cat({H2Frame(h2ftHEADERS, 0, 1, kBlock200), H2Frame(h2ftDATA, 0, 1)}),
                 "ERROR 1 GOAWAY 0: CONTINUATION frame must be preceded by HEADERS, PUSH_PROMISE or CONTINUATION."},
        BadInput{"ContinuationOfOtherStream",
                 Cat({H2Frame(h2ftHEADERS, 0, 1, kBlock200), H2Frame(h2ftCONTINUATION, 4, 3)}),
                 "ERROR 1 GOAWAY 0: CONTINUATION frame must be preceded by HEADERS, PUSH_PROMISE or CONTINUATION."},
        BadInput{"UnknownTypeInsideBlock", Cat({H2Frame(h2ftHEADERS, 0, 1, kBlock200), H2Frame(0x20, 0, 1)}),
                 "ERROR 1 GOAWAY 0: CONTINUATION frame must be preceded by HEADERS, PUSH_PROMISE or CONTINUATION."},
        BadInput{"ContinuationAlone", H2Frame(h2ftCONTINUATION, 4, 1),
                 "ERROR 1 GOAWAY 0: CONTINUATION frame must be preceded by Frame with no EndHeaders."},
        BadInput{"DataOnIdleStream", H2Frame(h2ftDATA, 0, 5), "ERROR 1 GOAWAY 0: Idle Stream only accepts HEADERS or PUSHPROMISE frames."},
        BadInput{"ResetOnIdleStream", H2Frame(h2ftRST_STREAM, 0, 5, U32(8)),
                 "ERROR 1 GOAWAY 0: Idle Stream only accepts HEADERS or PUSHPROMISE frames."},
        BadInput{"ServerOpensOddStream", H2Frame(h2ftHEADERS, 4, 5, kBlock200), "ERROR 1 GOAWAY 0: StreamIdentifier is Unexpected."},
        BadInput{"EvenWithoutPromise", H2Frame(h2ftHEADERS, 4, 2, kBlock200), "ERROR 1 GOAWAY 0: Received Stream Identifier is Even."},
        BadInput{"DataAfterEndStream",
                 Cat({H2Frame(h2ftHEADERS, 4 | h2flEndStream, 1, kBlock200), H2Frame(h2ftDATA, 0, 1, Text("x"))}),
                 "ERROR 5 GOAWAY 0: Half Closed Remote Stream only accepts RST_STREAM, PRIORITY or WINDOW_UPDATE Frames."},
        BadInput{"HeadersTwice", Cat({H2Frame(h2ftHEADERS, 4, 1, kBlock200), H2Frame(h2ftHEADERS, 4, 1, {0xbe})}),
                 "ERROR 1 GOAWAY 0: HEADER Frame cannot be received after receive EndHeaders = True."},
        BadInput{"ContentLengthMismatch",
                 Cat({H2Frame(h2ftHEADERS, 4, 1, Bytes{0x88, 0x0f, 0x0d, 0x01, '5'}), H2Frame(h2ftDATA, 1, 1, Text("abc"))}),
                 "ERROR 1 GOAWAY 0: CONTENT-LENGTH is not equal the DATA frame payload length"},
        BadInput{"PushOnServerIdle", H2Frame(h2ftPUSH_PROMISE, 4, 5, Cat({U32(2), kBlock200})),
                 "ERROR 1 GOAWAY 0: PUSH PROMISE FRAME: Stream Identifier is not open."},
        BadInput{"PushOfOddStream", H2Frame(h2ftPUSH_PROMISE, 4, 1, Cat({U32(7), kBlock200})),
                 "ERROR 1 GOAWAY 0: PUSH PROMISE FRAME: Promised Stream Identifier is Odd."}),
    [](const testing::TestParamInfo<BadInput>& info) { return info.param.name; });

TEST(H2Frame, SettingsAreReadWholeFromTheDefaultsAndWrittenOnlyWhereTheyDiffer) {
    ClientRead c;
    // The unknown setting 0x100 is skipped without error.
    c.Read(H2Frame(h2ftSETTINGS, 0, 0, Cat({Setting(1, 0), Setting(4, 1000), Setting(0x100, 7)})));
    c.Read(H2Frame(h2ftSETTINGS, 0, 0, Setting(3, 10)));
    c.Read(H2Frame(h2ftSETTINGS, h2flAck, 0));
    // Each logged SETTINGS shows all seven values, unset ones at their defaults rather than the
    // earlier frame's: the second shows table=4096 and window=65535 although the first set 0 and
    // 1000, and the ACK shows only defaults.
    EXPECT_EQ(c.Log, (std::vector<std::string>{
                         "SETTINGS ack=0 table=0 push=1 streams=2147483647 window=1000 frame=16384 list=2147483647",
                         "SETTINGS ack=0 table=4096 push=1 streams=10 window=65535 frame=16384 list=2147483647",
                         "SETTINGS ack=1 table=4096 push=1 streams=2147483647 window=65535 frame=16384 list=2147483647"}));

    H2Recorder w(h2frClientWrite);
    w.Engine.Frame_Settings().WriteBytes();
    // With nothing changed, the writer sends an empty SETTINGS payload.
    EXPECT_EQ(w.Written, H2Frame(h2ftSETTINGS, 0, 0));
    w.Written.clear();
    TvynHTTP2_Frame_Settings& s = w.Engine.Frame_Settings();
    s.EnablePush = false;
    s.InitialWindowSize = 1 << 20;
    s.EnableConnectProtocol = true;
    s.StreamIdentifier = 9;  // ignored: SETTINGS belong to the connection
    s.WriteBytes();
    // Only the three changed settings are written, in identifier order 2, 4 and 8, on stream 0.
    EXPECT_EQ(w.Written, H2Frame(h2ftSETTINGS, 0, 0, Cat({Setting(2, 0), Setting(4, 1 << 20), Setting(8, 1)})));
}

struct HeaderCase {
    const char* name;
    Th2FrameRole role;
    std::vector<std::pair<std::string, std::string>> fields;
    // A non-empty error is the text expected after "ERROR 1 GOAWAY 0: ".
    std::string error;  // empty: accepted
};

class H2HeaderValidation : public testing::TestWithParam<HeaderCase> {};

TEST_P(H2HeaderValidation, ChecksEachLine) {
    const HeaderCase& hc = GetParam();
    H2Recorder r(hc.role);
    // A client reader needs stream 1 registered first, or the HEADERS would land on an idle
    // stream; a server reader accepts stream 1 as a new request.
    if (hc.role == h2frClientRead) r.Engine.AddStreamRequest(1, TvynHTTP2_Frame_Headers(h2frClientWrite, nullptr, nullptr));
    TvynHTTP2_HPACK encoder;
    // A fresh encoder per case sends the whole list as one complete block.
    r.Read(H2Frame(h2ftHEADERS, h2flEndHeaders, 1, test::Block(encoder, hc.fields)));
    ASSERT_EQ(r.Log.size(), 1u);
    if (hc.error.empty()) {
        // Accepted blocks are logged as HEADERS lines; the field list itself is not compared.
        EXPECT_TRUE(r.Log[0].starts_with("HEADERS s=1")) << r.Log[0];
    } else {
        EXPECT_EQ(r.Log[0], "ERROR 1 GOAWAY 0: " + hc.error);
    }
}

using F = std::vector<std::pair<std::string, std::string>>;
// The four request pseudo-headers the server reader requires; omitting :authority is refused
// below.
const F kRequest = {{":method", "GET"}, {":scheme", "https"}, {":path", "/"}, {":authority", "h"}};

// Method names are matched case-sensitively, so "get" is refused; an empty :path is refused; "2x0"
// is not a status number; transfer-encoding counts as a connection field; uppercase letters in a
// name and CR LF in a value are refused; te may only be "trailers".
INSTANTIATE_TEST_SUITE_P(
    Blocks, H2HeaderValidation,
    testing::Values(
        HeaderCase{"Response", h2frClientRead, {{":status", "200"}, {"content-type", "text/plain"}}, ""},
        HeaderCase{"NoStatus", h2frClientRead, {{"content-type", "text/plain"}}, "PSEUDO-HEADER :status not found."},
        HeaderCase{"StatusNotANumber", h2frClientRead, {{":status", "2x0"}}, "PSEUDO-HEADER :status value \"2x0\" is invalid."},
        HeaderCase{"StatusTwice", h2frClientRead, {{":status", "200"}, {":status", "204"}},
                   "PSEUDO-HEADER field cannot be duplicated."},
        HeaderCase{"RequestFieldInResponse", h2frClientRead, {{":status", "200"}, {":path", "/"}},
                   "PSEUDO-HEADER field is Unknown."},
        HeaderCase{"PseudoAfterRegular", h2frClientRead, {{"server", "x"}, {":status", "200"}},
                   "PSEUDO-HEADERS cannot appear in a Header Block AFTER a REGULAR field."},
        HeaderCase{"ConnectionField", h2frClientRead, {{":status", "200"}, {"transfer-encoding", "chunked"}},
                   "CONNECTION HEADER fields are not allowed."},
        HeaderCase{"UpperCase", h2frClientRead, {{":status", "200"}, {"X-Trace", "1"}},
                   "HEADER name cannot contain UPPERCASE letters."},
        HeaderCase{"LineBreakInValue", h2frClientRead, {{":status", "200"}, {"x-a", "1\r\nx-b: 2"}},
                   "HEADER field cannot contain NUL, CR or LF."},
        HeaderCase{"TeOtherThanTrailers", h2frServerRead, {{":method", "GET"}, {":scheme", "https"}, {":path", "/"},
                                                           {":authority", "h"}, {"te", "gzip"}},
                   "TE HEADER must not contain any value other than \"trailers\"."},
        HeaderCase{"Request", h2frServerRead, kRequest, ""},
        HeaderCase{"UnknownMethod", h2frServerRead, {{":method", "get"}, {":scheme", "https"}, {":path", "/"}, {":authority", "h"}},
                   "PSEUDO-HEADER :method value \"get\" is invalid."},
        HeaderCase{"EmptyPath", h2frServerRead, {{":method", "GET"}, {":scheme", "https"}, {":path", ""}, {":authority", "h"}},
                   "PSEUDO-HEADER :path value \"\" is invalid."},
        HeaderCase{"NoAuthority", h2frServerRead, {{":method", "GET"}, {":scheme", "https"}, {":path", "/"}},
                   "PSEUDO-HEADER :authority not found."}),
    [](const testing::TestParamInfo<HeaderCase>& info) { return info.param.name; });

TEST(H2Frame, InformationalHeadersAndTrailersAreAcceptedAroundTheResponse) {
    ClientRead c;
    // A 1xx response, then the final 200, then a trailer block with END_STREAM are all accepted on
    // one stream.
    c.Read(c.Response(1, 0, {{":status", "100"}}));
    c.Read(c.Response(1, 0, {{":status", "200"}, {"content-length", "2"}}));
    c.Read(H2Frame(h2ftDATA, 0, 1, Text("ok")));
    c.Read(c.Response(1, h2flEndStream, {{"grpc-status", "0"}}));
    EXPECT_EQ(c.Log, (std::vector<std::string>{"HEADERS s=1 end=0 :status=100", "HEADERS s=1 end=0 :status=200,content-length=2",
                                               "HEADERS s=1 end=1 grpc-status=0", "RESPONSE s=1 body=2"}));
    // Status() gives the final 200, not the informational 100.
    EXPECT_EQ(c.Engine.GetStreamResponse(1)->Frame_Headers->Status(), 200);
    EXPECT_EQ(c.Engine.GetStreamResponse(1)->StreamState, h2ssHalfClosedRemote);

    // A HEAD request's answer announces a length it does not send.
    TvynHTTP2_Frame_Headers head(h2frClientWrite, nullptr, nullptr);
    head.Headers = {":method=HEAD"};
    c.Engine.AddStreamRequest(5, head);
    c.Read(c.Response(5, h2flEndStream, {{":status", "200"}, {"content-length", "1234"}}));
    // For a HEAD request the content-length of 1234 is not checked against the empty body, so the
    // response completes with body 0.
    EXPECT_EQ(c.Log.back(), "RESPONSE s=5 body=0");
}

TEST(H2Frame, FramesAfterACloseFollowTheStreamRules) {
    ClientRead c;
    // END_STREAM from the peer leaves stream 1 half-closed remote.
    c.Read(c.Response(1, h2flEndStream, {{":status", "204"}}));
    c.Read(H2Frame(h2ftWINDOW_UPDATE, 0, 1, U32(10)));  // allowed on a half-closed stream
    c.Read(H2Frame(h2ftRST_STREAM, 0, 1, U32(h2erCANCEL)));
    EXPECT_EQ(c.Engine.GetStreamResponse(1)->StreamState, h2ssClosed);
    c.Read(H2Frame(h2ftWINDOW_UPDATE, 0, 1, U32(10)));  // and on a closed one
    // Frees the stream's record; later frames on stream 1 are judged as frames on a closed stream.
    c.Engine.DeleteStreamRequest(1);
    c.Read(H2Frame(h2ftRST_STREAM, 0, 1, U32(h2erCANCEL)));  // a freed record stays closed
    c.Read(H2Frame(h2ftPRIORITY, 0, 9, Cat({U32(0), {15}})));  // an idle stream stays idle, unrecorded
    // Only stream 3's record remains: neither the freed stream 1 nor the PRIORITY on idle stream 9
    // creates one.
    EXPECT_EQ(c.Engine.StreamResponses().Count(), 1u);
    c.Read(H2Frame(h2ftDATA, 0, 1, Text("late")));
    // The last DATA on the closed stream is a connection error with code 5, while WINDOW_UPDATE,
    // RST_STREAM and PRIORITY there were logged normally.
    EXPECT_EQ(c.Log, (std::vector<std::string>{"HEADERS s=1 end=1 :status=204", "RESPONSE s=1 body=0",
                                               "WINDOW_UPDATE s=1 inc=10", "RST_STREAM s=1 code=8",
                                               "WINDOW_UPDATE s=1 inc=10", "RST_STREAM s=1 code=8", "PRIORITY s=9 dep=0 w=15",
                                               "ERROR 5 GOAWAY 0: Stream is closed."}));
}

TEST(H2Frame, PushPromiseReservesTheEvenStreamItNames) {
    ClientRead c;
    // The promise on open stream 1 reserves even stream 2; the server's response then arrives on
    // stream 2 as on any request stream.
    c.Read(H2Frame(h2ftPUSH_PROMISE, h2flEndHeaders, 1,
                   Cat({U32(2), test::Block(c.PeerEncoder, {{":method", "GET"}, {":path", "/style.css"}})})));
    c.Read(c.Response(2, 0, {{":status", "200"}}));
    c.Read(H2Frame(h2ftDATA, h2flEndStream, 2, Text("css")));
    EXPECT_EQ(c.Log, (std::vector<std::string>{"PUSH_PROMISE s=1 promised=2 /style.css", "HEADERS s=2 end=0 :status=200",
                                               "DATA s=2 end=1 css", "RESPONSE s=2 body=3"}));
    // The promised stream was reserved by the peer, so its END_STREAM DATA leaves it closed rather
    // than half-closed.
    EXPECT_EQ(c.Engine.GetStreamResponse(2)->StreamState, h2ssClosed);
    EXPECT_EQ(c.Engine.GetStreamResponse(2)->Frame_PushPromise->Method(), h2meGet);
    // A second promise naming stream 2 is refused because the identifier is already in use.
    c.Read(H2Frame(h2ftPUSH_PROMISE, h2flEndHeaders, 1, Cat({U32(2), {0x82}})));
    EXPECT_EQ(c.Log.back(), "ERROR 1 GOAWAY 0: PUSH PROMISE FRAME: Promised Stream Identifier is not new.");
}

TEST(H2Frame, DataReachesTheOwnerBufferedFragmentedOrIntoItsStream) {
    // FragmentedData chooses whether DATA is buffered into the response, handed out frame by
    // frame, or both.
    for (const Th2FragmentedData mode : {h2fdOnlyBuffer, h2fdOnlyFragmented, h2fdAll}) {
        ClientRead c;
        c.Engine.FragmentedData = mode;
        c.Read(c.Response(1, 0, {{":status", "200"}}));
        c.Read(H2Frame(h2ftDATA, 0, 1, Text("ab")));
        c.Read(H2Frame(h2ftDATA, h2flEndStream, 1, Text("cd")));
        // Indexed by mode, so the order must match the numeric values h2fdOnlyBuffer,
        // h2fdOnlyFragmented, h2fdAll. With fragments only, no RESPONSE line is logged and the
        // DATA line holds only the last frame's "cd".
        const std::vector<std::string> want[] = {
            {"HEADERS s=1 end=0 :status=200", "DATA s=1 end=1 abcd", "RESPONSE s=1 body=4"},
            {"HEADERS s=1 end=0 :status=200", "FRAGMENT s=1 ab", "DATA s=1 end=1 cd", "FRAGMENT s=1 cd"},
            {"HEADERS s=1 end=0 :status=200", "FRAGMENT s=1 ab", "DATA s=1 end=1 abcd", "FRAGMENT s=1 cd",
             "RESPONSE s=1 body=4"}};
        EXPECT_EQ(c.Log, want[mode]) << "mode " << mode;
        // Buffered modes keep the 4 body bytes with the response until its record is freed.
        EXPECT_EQ(c.Engine.BufferedData(), mode == h2fdOnlyFragmented ? 0u : 4u);
        c.Engine.DeleteStreamRequest(1);
        EXPECT_EQ(c.Engine.BufferedData(), 0u);
    }

    H2Recorder server(h2frServerRead);
    TvynMemoryStream body;
    std::string done;
    // On a server the handler supplies the stream the request body is written into; here it is a
    // local memory stream.
    server.Engine.OnReadCreatePostStream = [&](TvynHTTP2_Frame&, const std::vector<std::string>&, TvynMemoryStream*& s) {
        s = &body;
    };
    // Called after END_STREAM with the request headers and the filled stream: 5 plus 3 bytes give
    // size 8.
    server.Engine.OnReadDonePostStream = [&](TvynHTTP2_Frame&, const std::vector<std::string>& headers, TvynMemoryStream* s) {
        done = test::Join(headers) + " " + std::to_string(s->Size());
    };
    TvynHTTP2_HPACK encoder;
    F post = kRequest;
    post[0].second = "POST";
    server.Read(Cat({H2Frame(h2ftHEADERS, h2flEndHeaders, 1, test::Block(encoder, post)),
                     H2Frame(h2ftDATA, 0, 1, Text("12345")), H2Frame(h2ftDATA, h2flEndStream, 1, Text("678"))}));
    EXPECT_EQ(std::string(body.Bytes().begin(), body.Bytes().end()), "12345678");
    EXPECT_EQ(done, ":method=POST,:scheme=https,:path=/,:authority=h 8");
    // The body went into the handler's stream, so the engine buffers nothing itself.
    EXPECT_EQ(server.Engine.BufferedData(), 0u);
}

// Reads the WINDOW_UPDATE frames an engine wrote as "stream:increment".
std::vector<std::string> WindowUpdates(const Bytes& written) {
    // Each frame has a 9-byte header: 3 bytes length, type, flags, 4 bytes stream; a
    // WINDOW_UPDATE's increment is the next 4 bytes. Parsing stops when fewer than 9 bytes remain.
    std::vector<std::string> out;
    for (std::size_t at = 0; at + 9 <= written.size();) {
        const std::size_t length = (written[at] << 16) | (written[at + 1] << 8) | written[at + 2];
        if (written[at + 3] == h2ftWINDOW_UPDATE) {
            const std::uint32_t stream = (written[at + 5] << 24) | (written[at + 6] << 16) | (written[at + 7] << 8) | written[at + 8];
            const std::uint32_t inc = (written[at + 9] << 24) | (written[at + 10] << 16) | (written[at + 11] << 8) | written[at + 12];
            out.push_back(std::to_string(stream) + ":" + std::to_string(inc));
        }
        at += 9 + length;
    }
    return out;
}

TEST(H2Frame, ReceivedDataIsCreditedBackAsItIsUsed) {
    ClientRead c;
    c.Engine.FragmentedData = h2fdOnlyFragmented;
    c.Read(c.Response(1, 0, {{":status", "200"}}));
    c.Read(c.Response(3, 0, {{":status", "200"}}));
    // Two streams each below half their window still use up half the connection's.
    c.Read(H2Frame(h2ftDATA, 0, 1, Bytes(16384)));
    c.Read(H2Frame(h2ftDATA, 0, 3, Bytes(16384)));
    EXPECT_EQ(WindowUpdates(c.Written), (std::vector<std::string>{"0:32768"}));
    // The padded frame's length is 1 + 16284 + 99 = 16384, and all of it counts against the
    // window, so stream 1 reaches 32768 used and gets "1:32768".
    c.Read(H2Frame(h2ftDATA, h2flPadded, 1, Cat({{99}, Bytes(16284), Bytes(99)})));
    EXPECT_EQ(WindowUpdates(c.Written), (std::vector<std::string>{"0:32768", "1:32768"}));
    // The connection window went 65535 - 32768, back up by 32768, then down by the padded frame's
    // 16384.
    EXPECT_EQ(c.Engine.ReadWindowSize(), 65535 - 16384);
    // A stream's window is its own: this one was given back, so 60000 more fit.
    for (int i = 0; i < 3; ++i) c.Read(H2Frame(h2ftDATA, 0, 1, Bytes(16000)));
    EXPECT_EQ(c.Log.back().rfind("ERROR", 0), std::string::npos) << c.Log.back();
    EXPECT_GT(c.Engine.GetStreamResponse(1)->WindowSize, 0);
    // A peer that ignores the connection window.
    c.Engine.MaxFrameSize = 1 << 20;
    c.Read(H2Frame(h2ftDATA, 0, 3, Bytes(70000)));
    EXPECT_EQ(c.Log.back(), "ERROR 3 GOAWAY 0: DATA FRAME: Flow-control window exceeded.");
}

TEST(H2Frame, AStreamErrorLeavesTheConnectionReadable) {
    ClientRead c(100);
    c.Engine.FragmentedData = h2fdOnlyFragmented;
    c.Read(c.Response(1, 0, {{":status", "200"}}));
    c.Read(c.Response(3, 0, {{":status", "200"}}));
    // With a stream window of 100, 101 bytes on stream 1 overflow only that stream, a stream error
    // (RST 1), while the connection window of 65535 still has room.
    c.Read(Cat({H2Frame(h2ftDATA, 0, 1, Bytes(101)), H2Frame(h2ftDATA, 0, 3, Text("fine"))}));
    EXPECT_EQ(c.Log.back(), "ERROR 3 RST 1: DATA FRAME: Flow-control window exceeded.");
    // Empty input makes the engine go on with the DATA for stream 3 queued behind the failed
    // frame.
    c.Read({});  // goes on with what was buffered behind the failed frame
    // DATA on the reset stream leaves no log line.
    c.Read(H2Frame(h2ftDATA, h2flEndStream, 1, Text("dropped: the stream was reset")));
    // Trailers on the reset stream are dropped, yet their block still feeds the decoder's
    // table, which the next block refers to.
    c.Read(c.Response(1, h2flEndStream, {{"x-trailer", "t"}}));
    // This block repeats the field just added to PeerEncoder's table, so it decodes to x-trailer=t
    // only if stream 1's dropped block was still decoded.
    c.Read(c.Response(3, h2flEndStream, {{"x-trailer", "t"}}));
    c.Read(H2Frame(h2ftPING, 0, 0, Text("stillup!")));
    EXPECT_EQ(std::vector<std::string>(c.Log.end() - 4, c.Log.end()),
              (std::vector<std::string>{"FRAGMENT s=3 fine", "HEADERS s=3 end=1 x-trailer=t", "RESPONSE s=3 body=4",
                                        "PING ack=0 stillup!"}));
    EXPECT_EQ(c.Engine.GetStreamResponse(1)->StreamState, h2ssClosed);
}

TEST(H2Frame, WhatAPeerCanMakeUsHoldIsBounded) {
    {  // a header block that never ends
        ClientRead c;
        // Blocks are accumulated across CONTINUATIONs: 16000 bytes each pass 40000 on the third,
        // before the loop's cap of four frames.
        c.Engine.HPACK().MaxHeaderListSize = 40000;
        c.Read(H2Frame(h2ftHEADERS, 0, 1, kBlock200));
        for (int i = 0; i < 4 && (c.Log.empty() || !c.Log.back().starts_with("ERROR")); ++i) {
            c.Read(H2Frame(h2ftCONTINUATION, 0, 1, Bytes(16000, 0x88)));
        }
        EXPECT_EQ(c.Log.back(), "ERROR 11 GOAWAY 0: Header block greater than MaxHeaderListSize.");
    }
    {  // bodies nobody collects
        ClientRead c;
        // Two uncollected bodies of 15000 would hold 30000 bytes; the second is refused with RST 3
        // and its bytes are not kept, so 15000 remain buffered.
        c.Engine.MaxBufferedData = 20000;
        c.Read(Cat({c.Response(1, 0, {{":status", "200"}}), H2Frame(h2ftDATA, 0, 1, Bytes(15000)),
                    c.Response(3, 0, {{":status", "200"}}), H2Frame(h2ftDATA, 0, 3, Bytes(15000))}));
        EXPECT_EQ(c.Log.back(), "ERROR 11 RST 3: DATA FRAME: buffered DATA greater than MaxBufferedData.");
        EXPECT_EQ(c.Engine.BufferedData(), 15000u);
    }
    {  // streams opened and never freed
        H2Recorder s(h2frServerRead);
        // Each request ends its stream yet keeps its record; the fourth request, on stream 7,
        // exceeds the limit of three.
        s.Engine.MaxStreamRecords = 3;
        TvynHTTP2_HPACK encoder;
        for (std::uint32_t id = 1; id <= 7; id += 2) {
            s.Read(H2Frame(h2ftHEADERS, h2flEndHeaders | h2flEndStream, id, test::Block(encoder, kRequest)));
        }
        EXPECT_EQ(s.Log.back(), "ERROR 11 GOAWAY 0: Stream records limit has been exceeded.");
    }
    {  // more open streams than announced
        H2Recorder s(h2frServerRead);
        // Stream 1 stays open without END_STREAM, so opening stream 3 makes two open streams
        // against a limit of one.
        s.Engine.MaxConcurrentStreams = 1;
        TvynHTTP2_HPACK encoder;
        s.Read(H2Frame(h2ftHEADERS, h2flEndHeaders, 1, test::Block(encoder, kRequest)));
        s.Read(H2Frame(h2ftHEADERS, h2flEndHeaders, 3, test::Block(encoder, kRequest)));
        EXPECT_EQ(s.Log.back(), "ERROR 1 GOAWAY 0: CONCURRENT STREAM limit has been exceeded.");
    }
    {  // a stream opened below one already opened
        H2Recorder s(h2frServerRead);
        TvynHTTP2_HPACK encoder;
        // Opening stream 5 first makes 3 lower than the last received stream identifier, so it is
        // refused.
        s.Read(H2Frame(h2ftHEADERS, h2flEndHeaders, 5, test::Block(encoder, kRequest)));
        s.Read(H2Frame(h2ftHEADERS, h2flEndHeaders, 3, test::Block(encoder, kRequest)));
        EXPECT_EQ(s.Log.back(), "ERROR 1 GOAWAY 0: StreamIdentifier is lower than LAST Stream Received.");
    }
}

TEST(H2Frame, HandlersMayFeedAndFreeWhileAFrameIsRead) {
    ClientRead c;
    bool fed = false;
    // The handler frees its own stream and feeds more input while the engine is still reading; fed
    // limits the feeding to the first response.
    c.Engine.OnReadStreamResponse = [&](TvynHTTP2_Frame& e, TvynHTTP2_StreamResponse& s) {
        c.Add("RESPONSE s=" + std::to_string(s.StreamIdentifier));
        e.DeleteStreamRequest(s.StreamIdentifier);
        if (!fed) e.ReadBytes(H2Frame(h2ftPING, 0, 0, Text("reentry!")));
        fed = true;
    };
    c.Read(Cat({c.Response(1, h2flEndStream, {{":status", "200"}}), H2Frame(h2ftPING, 0, 0, Text("behind!!"))}));
    // The PING fed from inside the handler is read only after the PING already queued behind the
    // response.
    EXPECT_EQ(c.Log, (std::vector<std::string>{"HEADERS s=1 end=1 :status=200", "RESPONSE s=1", "PING ack=0 behind!!",
                                               "PING ack=0 reentry!"}));
    EXPECT_EQ(c.Engine.GetStreamResponse(1), nullptr);

    // Freed halfway through its header block: the block is still read to its end.
    ClientRead d;
    // Frees stream 1 during its first CONTINUATION, while the block still has a frame to come.
    d.Engine.OnReadFrameContinuation = [](TvynHTTP2_Frame& e, TvynHTTP2_Frame_Continuation& f) {
        e.DeleteStreamRequest(f.StreamIdentifier);
    };
    const Bytes block = test::Block(d.PeerEncoder, {{":status", "200"}, {"x-long", std::string(100, 'l')}});
    // The block is split after bytes 5 and 50; stream 3's block from the same PeerEncoder decodes
    // correctly only if stream 1's remaining fragments were still fed to the decoder.
    d.Read(Cat({H2Frame(h2ftHEADERS, 0, 1, Bytes(block.begin(), block.begin() + 5)),
                H2Frame(h2ftCONTINUATION, 0, 1, Bytes(block.begin() + 5, block.begin() + 50)),
                H2Frame(h2ftCONTINUATION, h2flEndHeaders, 1, Bytes(block.begin() + 50, block.end())),
                d.Response(3, 0, {{":status", "200"}, {"x-long", std::string(100, 'l')}})}));
    EXPECT_EQ(d.Log.back(), "HEADERS s=3 end=0 :status=200,x-long=" + std::string(100, 'l'));
}

// ---- writing ------------------------------------------------------------------------------

struct ReadBack {
    // Numbers are decimal, such as "0 1 1 3616" for a DATA frame with END_STREAM on stream 1
    // carrying 3616 bytes.
    std::vector<std::string> frames;  // "type flags stream length"
};

// Walks frame headers the same way as WindowUpdates, recording every frame rather than only
// WINDOW_UPDATEs.
ReadBack Frames(const Bytes& written) {
    ReadBack out;
    for (std::size_t at = 0; at + 9 <= written.size();) {
        const std::size_t length = (written[at] << 16) | (written[at + 1] << 8) | written[at + 2];
        const std::uint32_t stream = (written[at + 5] << 24) | (written[at + 6] << 16) | (written[at + 7] << 8) | written[at + 8];
        out.frames.push_back(std::to_string(written[at + 3]) + " " + std::to_string(written[at + 4]) + " " +
                             std::to_string(stream) + " " + std::to_string(length));
        at += 9 + length;
    }
    return out;
}

struct ClientWrite : H2Recorder {
    ClientWrite() : H2Recorder(h2frClientWrite) {}
    // By default the data ends its stream; false leaves the stream open for more.
    void SendData(std::uint32_t stream, std::size_t size, bool end = true) {
        TvynHTTP2_Frame_Data& d = Engine.Frame_Data();
        d.StreamIdentifier = stream;
        d.Data = Bytes(size, 'd');
        d.EndStream = end;
        d.WriteBytes();
    }
};

TEST(H2FrameWrite, DataIsCutIntoFramesWithinTheWindows) {
    ClientWrite w;
    // The stream window becomes 70000, but the connection window stays 65535; 20000 fits both, cut
    // by the 16384 frame size into 16384 + 3616, with END_STREAM only on the last.
    w.Engine.SetWriteDataFramesInitialWindowSize(70000);
    w.SendData(1, 20000);
    EXPECT_EQ(Frames(w.Written).frames, (std::vector<std::string>{"0 0 1 16384", "0 1 1 3616"}));
    // Both frames go out in one write call.
    EXPECT_EQ(w.WriteCalls.size(), 1u);

    ClientWrite x;
    // Both windows are 65535, so 16384 * 3 + 16383 = 65535 bytes are sent and 34465 wait.
    x.SendData(1, 100000);
    EXPECT_EQ(Frames(x.Written).frames, (std::vector<std::string>{"0 0 1 16384", "0 0 1 16384", "0 0 1 16384", "0 0 1 16383"}));
    x.Written.clear();
    // Connection credit alone sends nothing while the stream's window is 0.
    x.Engine.SetWriteDataFramesWindowSize(0, 40000);  // the stream's own window is still empty
    EXPECT_TRUE(x.Written.empty());
    x.Engine.SetWriteDataFramesWindowSize(1, 40000);
    // Now 40000 is free on both windows, so the waiting 34465 go out as 16384 + 16384 + 1697 and
    // the queue is empty.
    EXPECT_EQ(Frames(x.Written).frames, (std::vector<std::string>{"0 0 1 16384", "0 0 1 16384", "0 1 1 1697"}));
    EXPECT_EQ(x.Engine.WriteDataFrames().Count(), 0u);
    // 65535 + 40000 - 100000 = 5535.
    EXPECT_EQ(x.Engine.WriteDataFrames().ConnectionWindowSize(), 65535 + 40000 - 100000);
}

TEST(H2FrameWrite, AStreamWaitingForItsWindowHoldsNoOtherBack) {
    ClientWrite w;
    w.Engine.SetWriteDataFramesInitialWindowSize(1000);
    // Stream 1's window is 1000, so 1000 of 3000 go out and 2000 wait; the 10 bytes queue behind
    // them.
    w.SendData(1, 3000, false);
    w.SendData(1, 10);  // behind the first on the same stream
    w.SendData(3, 500);
    // Stream 3 has its own window of 1000, so its 500 bytes go out at once, ahead of stream 1's
    // waiting data.
    EXPECT_EQ(Frames(w.Written).frames, (std::vector<std::string>{"0 0 1 1000", "0 1 3 500"}));
    w.Written.clear();
    w.Engine.SetWriteDataFramesWindowSize(1, 5000);
    // The credit of 5000 releases the 2000 and then the 10-byte frame with END_STREAM, in send
    // order.
    EXPECT_EQ(Frames(w.Written).frames, (std::vector<std::string>{"0 0 1 2000", "0 1 1 10"}));
    EXPECT_EQ(w.Engine.WriteDataFrames().Count(), 0u);
}

TEST(H2FrameWrite, TheInitialWindowMovesEveryStreamWindowByItsChange) {
    ClientWrite w;
    w.SendData(1, 70000);
    // 65535 of the 70000 bytes went out, leaving stream 1's window at 0 and 4465 waiting.
    EXPECT_EQ(w.Engine.WriteDataFrames().WindowSize(1), 0);
    w.Engine.SetWriteDataFramesInitialWindowSize(1000);  // RFC 7540 section 6.9.2: may go negative
    // The change 1000 - 65535 is added to the window of 0, giving -64535.
    EXPECT_EQ(w.Engine.WriteDataFrames().WindowSize(1), 1000 - 65535);
    w.Engine.SetWriteDataFramesWindowSize(0, 100000);
    // The credit raises the stream window from -64535 to 10, so exactly 10 waiting bytes are sent.
    w.Engine.SetWriteDataFramesWindowSize(1, 64535 + 10);
    EXPECT_EQ(w.Engine.WriteDataFrames().WindowSize(1), 0);
    EXPECT_EQ(Frames(w.Written).frames.back(), "0 0 1 10");

    // Returns the thrown error in the same "code RST|GOAWAY stream: text" form as the recorder
    // log, or "none" when nothing is thrown.
    const auto overflow = [&](std::uint32_t stream, std::uint32_t increment) {
        try {
            w.Engine.SetWriteDataFramesWindowSize(stream, increment);
        } catch (const TvynHTTP2Exception& e) {
            return std::to_string(e.ErrorCode()) + (e.ErrorResponse() == h2errRST_STREAM ? " RST " : " GOAWAY ") +
                   std::to_string(e.StreamIdentifier()) + ": " + e.what();
        }
        return std::string("none");
    };
    // An empty DATA without END_STREAM opens stream 3 for writing, so a credit to it is checked.
    w.SendData(3, 0, false);
    // Stream 3's window of 65535 plus 2147483647 passes the 2^31 - 1 maximum: a stream error on 3
    // with code 3.
    EXPECT_EQ(overflow(3, 2147483647), "3 RST 3: WINDOW UPDATE FRAME: Window Size Increment has exceed 2^30.");
    EXPECT_EQ(overflow(0, 2147483647), "3 GOAWAY 0: WINDOW UPDATE FRAME: Window Size Increment has exceed 2^30.");
    // A credit for a stream with no write state is ignored.
    EXPECT_EQ(overflow(99, 2147483647), "none");  // a stream we never opened
}

TEST(H2FrameWrite, AWindowUpdateGivenFromTheWriteHandlerIsTakenAfterIt) {
    ClientWrite w;
    w.Engine.SetWriteDataFramesInitialWindowSize(100);
    int calls = 0;
    w.Engine.OnWriteBytes = [&](TvynHTTP2_Frame& e, std::span<const std::uint8_t> bytes) {
        w.Written.insert(w.Written.end(), bytes.begin(), bytes.end());
        // Credits given inside the write handler take effect after the write returns: two credits
        // of 100 plus the initial 100 release 100, 100 and the final 50 in order.
        if (++calls < 3) e.SetWriteDataFramesWindowSize(1, 100);
    };
    w.SendData(1, 250);
    EXPECT_EQ(Frames(w.Written).frames, (std::vector<std::string>{"0 0 1 100", "0 0 1 100", "0 1 1 50"}));
}

TEST(H2FrameWrite, PaddedDataIsPaddedInEveryFrameAndReadsBack) {
    ClientWrite w;
    TvynHTTP2_Frame_Data& d = w.Engine.Frame_Data();
    d.Padded = true;
    d.PadLength = 10;
    w.SendData(1, 20000);
    // Flags 8 is PADDED and 9 PADDED with END_STREAM; each frame length counts the pad length byte
    // and 10 pad bytes, so the first carries 16373 data bytes and the second 20000 - 16373 + 11 =
    // 3638.
    EXPECT_EQ(Frames(w.Written).frames, (std::vector<std::string>{"0 8 1 16384", "0 9 1 3638"}));
    // The connection window is charged the whole frame lengths, padding included.
    EXPECT_EQ(w.Engine.WriteDataFrames().ConnectionWindowSize(), 65535 - 16384 - 3638);

    ClientRead r;
    // Reading the frames back strips the padding and gives the full 20000-byte body.
    r.Read(Cat({r.Response(1, 0, {{":status", "200"}}), w.Written}));
    EXPECT_EQ(r.Log.back(), "RESPONSE s=1 body=20000");
}

TEST(H2FrameWrite, HeadersTakeNewStreamsAndLongBlocksGoOnInContinuations) {
    ClientWrite w;
    TvynHTTP2_Frame_Headers& h = w.Engine.Frame_Headers();
    // Lines are given as "name: value"; the reader below sees the name X-Big as x-big.
    h.Headers = {":method: GET", ":scheme: https", ":path: /", ":authority: example.com", "X-Big: " + std::string(40000, 'v')};
    h.EndStream = true;
    w.Engine.FrameType = h2ftHEADERS;
    // The first block is too long for one frame: HEADERS with END_STREAM (flag 1) but no
    // END_HEADERS, then a CONTINUATION, then a CONTINUATION with END_HEADERS (flag 4).
    w.Engine.WriteBytes();
    // Zero makes the next write take a new identifier, here 3; flags 5 mean END_STREAM and
    // END_HEADERS in one frame.
    h.StreamIdentifier = 0;
    h.Headers.pop_back();
    w.Engine.WriteBytes();
    const std::vector<std::string> frames = Frames(w.Written).frames;
    ASSERT_EQ(frames.size(), 4u);
    EXPECT_TRUE(frames[0].starts_with("1 1 1 16384")) << frames[0];
    EXPECT_TRUE(frames[1].starts_with("9 0 1 16384")) << frames[1];
    EXPECT_TRUE(frames[2].starts_with("9 4 1 ")) << frames[2];
    EXPECT_TRUE(frames[3].starts_with("1 5 3 ")) << frames[3];

    H2Recorder server(h2frServerRead);
    server.Read(w.Written);
    ASSERT_EQ(server.Log.size(), 6u) << test::Join(server.Log);
    EXPECT_EQ(server.Log[2], "HEADERS s=1 end=1 :method=GET,:scheme=https,:path=/,:authority=example.com,x-big=" +
                                 std::string(40000, 'v'));
    EXPECT_EQ(server.Log[4], "HEADERS s=3 end=1 :method=GET,:scheme=https,:path=/,:authority=example.com");
}

TEST(H2FrameWrite, AHeaderThatWouldChangeMeaningIsRefusedBeforeAnythingIsSent) {
    ClientWrite w;
    TvynHTTP2_Frame_Headers& h = w.Engine.Frame_Headers();
    // A CR LF in the value, a space in the name, a line without a colon and an embedded NUL; the
    // NUL line is built with an explicit length of 10 so the zero byte is kept.
    for (const std::string& bad : std::vector<std::string>{"x-a: 1\r\nx-b: 2", "bad name: 1", "no colon", std::string("x-nul: a\0b", 10)}) {
        h.Headers = {":method: GET", bad};
        EXPECT_THROW(h.WriteBytes(), std::invalid_argument) << bad;
    }
    // Each refusal comes before any byte is written, any dynamic-table entry is added or a stream
    // identifier is taken.
    EXPECT_TRUE(w.Written.empty());
    EXPECT_EQ(w.Engine.HPACK().DynamicTableLength(), 0u);
    EXPECT_EQ(h.StreamIdentifier, 0u);
}

TEST(H2FrameWrite, ControlFramesCarryTheirFields) {
    ClientWrite w;
    TvynHTTP2_Frame& e = w.Engine;
    e.Frame_Ping().PayLoad = {'p', 'i', 'n', 'g', 'p', 'o', 'n', 'g'};
    e.Frame_Ping().ACK = true;
    // PING, GOAWAY and RST_STREAM go out through the engine's WriteBytes, with FrameType choosing
    // which; WINDOW_UPDATE is written through its own WriteBytes.
    e.FrameType = h2ftPING;
    e.WriteBytes();
    e.Frame_GoAway().LastStreamid = 7;
    e.Frame_GoAway().ErrorCode = h2erENHANCE_YOUR_CALM;
    e.Frame_GoAway().AdditionalDebugData = "calm";
    e.FrameType = h2ftGOAWAY;
    e.WriteBytes();
    e.Frame_RSTStream().StreamIdentifier = 5;
    e.Frame_RSTStream().ErrorCode = h2erCANCEL;
    e.FrameType = h2ftRST_STREAM;
    e.WriteBytes();
    e.Frame_WindowUpdate().StreamIdentifier = 5;
    e.Frame_WindowUpdate().WindowSizeIncrement = 1000;
    e.Frame_WindowUpdate().WriteBytes();
    EXPECT_EQ(w.Written, Cat({H2Frame(h2ftPING, h2flAck, 0, Text("pingpong")),
                              H2Frame(h2ftGOAWAY, 0, 0, Cat({U32(7), U32(h2erENHANCE_YOUR_CALM), Text("calm")})),
                              H2Frame(h2ftRST_STREAM, 0, 5, U32(h2erCANCEL)), H2Frame(h2ftWINDOW_UPDATE, 0, 5, U32(1000))}));
}

TEST(H2FrameWrite, StreamIdentifiersFollowTheRoleAndNeverWrap) {
    // A client's writer counts odd identifiers from 1; a server's reader counts even ones from 2.
    TvynHTTP2_StreamIdentifierCounter write{h2frClientWrite};
    TvynHTTP2_StreamIdentifierCounter read{h2frServerRead};
    EXPECT_EQ(write.Next(), 1u);
    EXPECT_EQ(write.Next(), 3u);
    EXPECT_EQ(read.Next(), 2u);
    EXPECT_EQ(read.Next(), 4u);
    // At the 31-bit maximum the next identifier would not fit, so Next() throws instead of
    // wrapping.
    write.LastStreamIdentifier = 2147483647;
    EXPECT_THROW(write.Next(), TvynHTTP2Exception);
}

}  // namespace
}  // namespace vyn
