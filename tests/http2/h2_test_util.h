// Shared by the HTTP/2 frame tests: frames built by hand (independent of the engine's own
// writer), header blocks from a separate encoder, and an engine whose events land in a log.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "http2/vynHTTP2_Frame.h"
#include "hpack_test_util.h"

namespace vyn::test {

using Bytes = std::vector<std::uint8_t>;

// Lays out the 9-byte frame header in big-endian order and then appends the payload: 24-bit
// payload length, type, flags, then the 32-bit stream identifier written as given, including its
// top bit. For example, a 5-byte payload with type 6, flags 1 and stream 0 gives 00 00 05 06 01 00
// 00 00 00. Only the low 24 bits of the size are kept.
inline Bytes H2Frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream, const Bytes& payload = {}) {
    Bytes out{static_cast<std::uint8_t>(payload.size() >> 16), static_cast<std::uint8_t>(payload.size() >> 8),
              static_cast<std::uint8_t>(payload.size()),       type,
              flags,                                            static_cast<std::uint8_t>(stream >> 24),
              static_cast<std::uint8_t>(stream >> 16),          static_cast<std::uint8_t>(stream >> 8),
              static_cast<std::uint8_t>(stream)};
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

// Joins the parts in argument order, so several frames can go to the engine in one read.
inline Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

// Big-endian four bytes, so 0x01020304 becomes 01 02 03 04.
inline Bytes U32(std::uint32_t value) {
    return {static_cast<std::uint8_t>(value >> 24), static_cast<std::uint8_t>(value >> 16),
            static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)};
}

// One 6-byte SETTINGS entry: a 16-bit identifier, then a 32-bit value, both big-endian. For
// example, id 4 with value 65535 gives 00 04 00 00 FF FF.
inline Bytes Setting(std::uint16_t id, std::uint32_t value) {
    Bytes out{static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id)};
    const Bytes v = U32(value);
    out.insert(out.end(), v.begin(), v.end());
    return out;
}

// A header block of the fields in order, from an encoder that lives as long as the peer does.
inline Bytes Block(TvynHTTP2_HPACK& encoder, const std::vector<std::pair<std::string, std::string>>& fields) {
    // The encoder is passed by reference and its dynamic table carries over between calls. Blocks
    // must therefore reach the engine in the order they were built, or indexes into that table
    // will not line up.
    std::vector<TvynHTTP2_TableEntry> entries;
    for (const auto& [name, value] : fields) entries.push_back({name, value});
    return EncodeBlock(encoder, entries);
}

inline std::string Join(const std::vector<std::string>& lines) {
    std::string out;
    // The comma goes only between items, so {"a","b"} gives "a,b" and an empty list gives "".
    for (const std::string& line : lines) out += (out.empty() ? "" : ",") + line;
    return out;
}

// An engine and a readable log of everything it reports and writes.
struct H2Recorder {
    // Its callbacks are set in the constructor below.
    TvynHTTP2_Frame Engine;
    // One line per reported event or caught error, in the order they happened.
    std::vector<std::string> Log;
    // Every byte the engine handed to OnWriteBytes, concatenated in call order.
    Bytes Written;
    std::vector<std::size_t> WriteCalls;  // bytes per OnWriteBytes call

    // Each lambda captures this. A copied or moved recorder would still log into the original, so
    // the recorder must stay where it was built.
    explicit H2Recorder(Th2FrameRole role) : Engine(role) {
        TvynHTTP2_Frame& e = Engine;
        e.OnWriteBytes = [this](TvynHTTP2_Frame&, std::span<const std::uint8_t> bytes) {
            Written.insert(Written.end(), bytes.begin(), bytes.end());
            WriteCalls.push_back(bytes.size());
        };
        e.OnReadFrameData = [this](TvynHTTP2_Frame&, TvynHTTP2_Frame_Data& f) {
            // For example, "DATA s=1 end=1 hello": the flag prints as 0 or 1, and the data follows
            // the last space.
            Add("DATA s=" + N(f.StreamIdentifier) + " end=" + N(f.EndStream) + " " + f.DataString());
        };
        e.OnReadFrameHeaders = [this](TvynHTTP2_Frame&, TvynHTTP2_Frame_Headers& f) {
            Add("HEADERS s=" + N(f.StreamIdentifier) + " end=" + N(f.EndStream) + " " + Join(f.Headers));
        };
        e.OnReadFramePriority = [this](TvynHTTP2_Frame&, TvynHTTP2_Frame_Priority& f) {
            Add("PRIORITY s=" + N(f.StreamIdentifier) + " dep=" + N(f.StreamDependency) + " w=" + N(f.Weight));
        };
        e.OnReadFrameRSTStream = [this](TvynHTTP2_Frame&, TvynHTTP2_Frame_RSTStream& f) {
            Add("RST_STREAM s=" + N(f.StreamIdentifier) + " code=" + N(f.ErrorCode));
        };
        e.OnReadFrameSettings = [this](TvynHTTP2_Frame&, TvynHTTP2_Frame_Settings& f) {
            // Every setting field is printed whether or not the frame carried it, so the line
            // shows whatever values the engine left in the struct.
            Add("SETTINGS ack=" + N(f.ACK) + " table=" + N(f.HeaderTableSize) + " push=" + N(f.EnablePush) +
                " streams=" + N(f.MaxConcurrentStreams) + " window=" + N(f.InitialWindowSize) +
                " frame=" + N(f.MaxFrameSize) + " list=" + N(f.MaxHeaderListSize));
        };
        e.OnReadFramePushPromise = [this](TvynHTTP2_Frame&, TvynHTTP2_Frame_PushPromise& f) {
            Add("PUSH_PROMISE s=" + N(f.StreamIdentifier) + " promised=" + N(f.PromisedStreamid) + " " + f.URL());
        };
        e.OnReadFramePing = [this](TvynHTTP2_Frame&, TvynHTTP2_Frame_Ping& f) {
            Add("PING ack=" + N(f.ACK) + " " + std::string(f.PayLoad.begin(), f.PayLoad.end()));
        };
        e.OnReadFrameGoAway = [this](TvynHTTP2_Frame&, TvynHTTP2_Frame_GoAway& f) {
            Add("GOAWAY last=" + N(f.LastStreamid) + " code=" + N(f.ErrorCode) + " " + f.AdditionalDebugData);
        };
        e.OnReadFrameWindowUpdate = [this](TvynHTTP2_Frame&, TvynHTTP2_Frame_WindowUpdate& f) {
            Add("WINDOW_UPDATE s=" + N(f.StreamIdentifier) + " inc=" + N(f.WindowSizeIncrement));
        };
        e.OnReadFrameContinuation = [this](TvynHTTP2_Frame&, TvynHTTP2_Frame_Continuation& f) {
            Add("CONTINUATION s=" + N(f.StreamIdentifier) + " end=" + N(f.EndHeaders));
        };
        e.OnReadStreamResponse = [this](TvynHTTP2_Frame&, TvynHTTP2_StreamResponse& s) {
            // A whole response is reported here with its body length. Pieces of the body arrive
            // through the fragment callback below, one log line each.
            Add("RESPONSE s=" + N(s.StreamIdentifier) + " body=" + N(s.BodyLength));
        };
        e.OnReadStreamResponseFragment = [this](TvynHTTP2_Frame&, TvynHTTP2_StreamResponse& s,
                                                std::span<const std::uint8_t> bytes) {
            Add("FRAGMENT s=" + N(s.StreamIdentifier) + " " + std::string(bytes.begin(), bytes.end()));
        };
    }

    void Add(std::string line) { Log.push_back(std::move(line)); }
    template <class T>
    static std::string N(T value) {
        return std::to_string(static_cast<long long>(value));
    }

    // Reads, and on failure logs the error as "ERROR code response stream: message".
    void Read(const Bytes& bytes) {
        try {
            // Only TvynHTTP2Exception is caught. Any other exception leaves Read and fails the
            // test.
            Engine.ReadBytes(bytes);
        } catch (const TvynHTTP2Exception& e) {
            // For example, "ERROR 1 GOAWAY 0: text". Every response other than h2errRST_STREAM is
            // labelled GOAWAY.
            Add("ERROR " + N(e.ErrorCode()) + " " + (e.ErrorResponse() == h2errRST_STREAM ? "RST " : "GOAWAY ") +
                N(e.StreamIdentifier()) + ": " + e.what());
        }
    }
};

}  // namespace vyn::test
