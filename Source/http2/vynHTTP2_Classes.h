// HTTP/2 frames (RFC 7540 section 6) as objects that decode a received payload and encode
// themselves for sending, and the records the frame engine keeps per stream. Sans-I/O: a
// frame's bytes leave through its OnWriteBytes handler. Not thread-safe; every object belongs
// to one engine.
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/vynWebSocket_Helpers.h"
#include "http2/vynHTTP2_HPACK.h"
#include "http2/vynHTTP2_Types.h"

namespace vyn {

inline constexpr std::size_t h2FrameHeaderLength = 9;
// The frame size every peer accepts; frames we send never exceed it.
inline constexpr std::size_t h2DefaultMaxFrameSize = 16384;

inline constexpr std::uint8_t h2flEndStream = 0x1;
inline constexpr std::uint8_t h2flAck = 0x1;
inline constexpr std::uint8_t h2flEndHeaders = 0x4;
inline constexpr std::uint8_t h2flPadded = 0x8;
inline constexpr std::uint8_t h2flPriority = 0x20;

void h2AppendFrameHeader(std::vector<std::uint8_t>& out, std::size_t length, Th2FrameType type, std::uint8_t flags,
                         std::uint32_t streamIdentifier);

// An error code read from the wire; codes this side does not know read as INTERNAL_ERROR, as
// RFC 7540 section 7 allows.
Th2ErrorCodes h2ErrorCodeFromWire(std::uint32_t code);

class TvynHTTP2_Frame_Base;
using TvynHTTP2FrameWriteEvent = std::function<void(TvynHTTP2_Frame_Base& sender, std::span<const std::uint8_t> bytes)>;

// Hands out the identifiers of new streams: 1, 3, 5, ... in a write role, 2, 4, 6, ... in a
// read role (a server promises streams with its reading engine's counter).
struct TvynHTTP2_StreamIdentifierCounter {
    Th2FrameRole FrameRole = h2frClientRead;
    std::uint32_t LastStreamIdentifier = 0;

    // Throws "Stream identifiers exhausted." (NO_ERROR: a new connection is needed) past 2^31-1.
    std::uint32_t Next();
};

class TvynHTTP2_Frame_Base {
public:
    explicit TvynHTTP2_Frame_Base(Th2FrameRole frameRole) : FrameRole(frameRole) {}
    virtual ~TvynHTTP2_Frame_Base() = default;

    Th2FrameRole FrameRole;
    // Payload length of the frame read last.
    std::size_t FrameLength = 0;
    std::uint32_t StreamIdentifier = 0;
    TvynHTTP2FrameWriteEvent OnWriteBytes;

    virtual Th2FrameType FrameType() const = 0;
    virtual std::unique_ptr<TvynHTTP2_Frame_Base> Clone() const = 0;

    virtual void ClearFlags() {}
    // Restores the fields of the frame type; role, identifier, length and handler stay.
    virtual void ClearFields() {}
    void Clear() {
        ClearFlags();
        ClearFields();
    }
    virtual void ReadFlags(std::uint8_t /*flags*/) {}
    // Clears the fields, validates the payload and decodes it. Throws TvynHTTP2Exception.
    void ReadPayload(std::span<const std::uint8_t> payload) {
        ClearFields();
        Validate(payload);
        Decode(payload);
    }
    virtual void Validate(std::span<const std::uint8_t> /*payload*/) const {}
    // Encodes the frame and emits it in one OnWriteBytes call; returns the payload bytes still
    // to send (only DATA held back by a window leaves any).
    virtual std::size_t WriteBytes();

protected:
    virtual void Decode(std::span<const std::uint8_t> payload) = 0;
    // Payload and flags of the types sent as one frame.
    virtual std::vector<std::uint8_t> EncodePayload() const { return {}; }
    virtual std::uint8_t EncodeFlags() const { return 0; }
    // SETTINGS, PING and GOAWAY always go on stream 0.
    virtual std::uint32_t WriteStreamIdentifier() const { return StreamIdentifier; }
    void Emit(std::span<const std::uint8_t> bytes) {
        if (OnWriteBytes) OnWriteBytes(*this, bytes);
    }
    // The padding rule of DATA, HEADERS and PUSH_PROMISE: the pad length byte must be there and
    // the padding must leave room for the fields before it.
    static void ValidatePadding(std::span<const std::uint8_t> payload, bool padded, std::size_t fieldsLength);
};

template <class Derived>
class TvynHTTP2_Frame_Cloneable : public TvynHTTP2_Frame_Base {
public:
    using TvynHTTP2_Frame_Base::TvynHTTP2_Frame_Base;
    std::unique_ptr<TvynHTTP2_Frame_Base> Clone() const override {
        return std::make_unique<Derived>(static_cast<const Derived&>(*this));
    }
};

class TvynHTTP2_Frame_Data : public TvynHTTP2_Frame_Cloneable<TvynHTTP2_Frame_Data> {
public:
    using TvynHTTP2_Frame_Cloneable::TvynHTTP2_Frame_Cloneable;

    bool EndStream = false;
    bool Padded = false;
    std::uint8_t PadLength = 0;
    std::vector<std::uint8_t> Data;
    // Set by the engine on its own DATA frame: writing it queues it under send flow control.
    std::function<void(TvynHTTP2_Frame_Data&)> OnWriteDataFrame;

    Th2FrameType FrameType() const override { return h2ftDATA; }
    std::string DataString() const { return {Data.begin(), Data.end()}; }
    // Loads the whole stream from position 0 as the last DATA of the stream.
    void SetStream(const TvynMemoryStream& stream);

    void ClearFlags() override { EndStream = Padded = false; }
    void ClearFields() override;
    void ReadFlags(std::uint8_t flags) override;
    void Validate(std::span<const std::uint8_t> payload) const override;
    // Queues through OnWriteDataFrame when set; else sends one frame and returns what is left.
    std::size_t WriteBytes() override;

    // Sends frames while their payloads (padding included, as flow control counts them) fit
    // in budget; returns the bytes counted. A write continues where the last one stopped.
    std::size_t WriteWithin(std::size_t budget);
    // Flow-controlled bytes of the next frame's smallest form (0 for an empty last frame).
    std::size_t NextFrameOverhead() const { return Padded ? 1 + std::size_t{PadLength} : 0; }
    bool Complete() const { return FComplete; }
    std::size_t Sent() const { return FWriteOffset; }

protected:
    void Decode(std::span<const std::uint8_t> payload) override;

private:
    std::size_t FWriteOffset = 0;
    bool FComplete = false;
};

// Frames that carry a header block: the HPACK object and the identifier counter of the
// owning engine.
class TvynHTTP2_Frame_HPACK_Base : public TvynHTTP2_Frame_Base {
public:
    TvynHTTP2_Frame_HPACK_Base(Th2FrameRole frameRole, TvynHTTP2_HPACK* hpack,
                               TvynHTTP2_StreamIdentifierCounter* counter)
        : TvynHTTP2_Frame_Base(frameRole), FHPACK(hpack), FCounter(counter) {}

    bool EndHeaders = false;
    bool Padded = false;
    std::uint8_t PadLength = 0;
    // Received: lines name "=" value. To send: lines "name: value" (":status: 200" for a
    // pseudo-header).
    std::vector<std::string> Headers;

    std::uint32_t LastStreamIdentifier() const { return FCounter ? FCounter->LastStreamIdentifier : 0; }
    // The block fragment this frame carried (padding and other fields removed).
    std::span<const std::uint8_t> HeaderBlockFragment() const { return FFragment; }
    // Decodes a whole header block into Headers. Throws TvynHTTP2Exception (COMPRESSION_ERROR).
    void DecodeHeaderBlock(std::span<const std::uint8_t> block);
    // The value of the first received line named name, or "".
    std::string Value(std::string_view name) const;

    void ClearFields() override;

protected:
    // The block of Headers; throws std::invalid_argument for a line without a name or with a
    // NUL, CR or LF, which would change what a field means to whoever reads it next.
    std::vector<std::uint8_t> EncodeHeaderBlock();
    // Emits the block as this frame (with prefix before its first fragment, flags without
    // END_HEADERS) followed by CONTINUATION frames, all in one OnWriteBytes call.
    void EmitHeaderBlock(Th2FrameType type, std::uint8_t flags, const std::vector<std::uint8_t>& prefix,
                         std::span<const std::uint8_t> block);
    void DecodeFragment(std::span<const std::uint8_t> payload, std::size_t fieldsLength);

    TvynHTTP2_HPACK* FHPACK;
    TvynHTTP2_StreamIdentifierCounter* FCounter;
    std::vector<std::uint8_t> FFragment;
};

class TvynHTTP2_Frame_Headers : public TvynHTTP2_Frame_HPACK_Base {
public:
    using TvynHTTP2_Frame_HPACK_Base::TvynHTTP2_Frame_HPACK_Base;

    bool EndStream = false;
    bool Priority = false;
    std::uint32_t StreamDependency = 0;
    std::uint8_t Weight = 0;

    Th2FrameType FrameType() const override { return h2ftHEADERS; }
    std::unique_ptr<TvynHTTP2_Frame_Base> Clone() const override {
        return std::make_unique<TvynHTTP2_Frame_Headers>(*this);
    }

    // ":status" as an integer, 0 when absent or not a number.
    int Status() const;
    std::string Location() const { return Value("location"); }
    std::string Method() const { return Value(":method"); }
    std::string ContentType() const { return Value("content-type"); }
    // The charset parameter of "content-type".
    std::string Charset() const;
    // "content-length", 0 when absent or not a number.
    std::int64_t ContentLength() const;

    void ClearFlags() override { EndHeaders = EndStream = Padded = Priority = false; }
    void ClearFields() override;
    void ReadFlags(std::uint8_t flags) override;
    void Validate(std::span<const std::uint8_t> payload) const override;
    // A zero StreamIdentifier takes the next identifier of the counter first.
    std::size_t WriteBytes() override;

protected:
    void Decode(std::span<const std::uint8_t> payload) override;
};

class TvynHTTP2_Frame_PushPromise : public TvynHTTP2_Frame_HPACK_Base {
public:
    using TvynHTTP2_Frame_HPACK_Base::TvynHTTP2_Frame_HPACK_Base;

    std::uint32_t PromisedStreamid = 0;
    // Asked for the identifier to promise when the frame is written.
    std::function<void(TvynHTTP2_Frame_PushPromise& sender, std::uint32_t& promisedStreamId)> OnRequestPromisedStreamId;

    Th2FrameType FrameType() const override { return h2ftPUSH_PROMISE; }
    std::unique_ptr<TvynHTTP2_Frame_Base> Clone() const override {
        return std::make_unique<TvynHTTP2_Frame_PushPromise>(*this);
    }

    std::string URL() const { return Value(":path"); }
    // ":method" as a method, h2meHead when it is none of the nine.
    Th2Methods Method() const;

    void ClearFlags() override { EndHeaders = Padded = false; }
    void ClearFields() override;
    void ReadFlags(std::uint8_t flags) override;
    void Validate(std::span<const std::uint8_t> payload) const override;
    std::size_t WriteBytes() override;

protected:
    void Decode(std::span<const std::uint8_t> payload) override;
};

class TvynHTTP2_Frame_Priority : public TvynHTTP2_Frame_Cloneable<TvynHTTP2_Frame_Priority> {
public:
    using TvynHTTP2_Frame_Cloneable::TvynHTTP2_Frame_Cloneable;

    std::uint32_t StreamDependency = 0;
    std::uint8_t Weight = 0;

    Th2FrameType FrameType() const override { return h2ftPRIORITY; }
    void ClearFields() override { StreamDependency = Weight = 0; }
    void Validate(std::span<const std::uint8_t> payload) const override;

protected:
    void Decode(std::span<const std::uint8_t> payload) override;
    std::vector<std::uint8_t> EncodePayload() const override;
};

class TvynHTTP2_Frame_RSTStream : public TvynHTTP2_Frame_Cloneable<TvynHTTP2_Frame_RSTStream> {
public:
    using TvynHTTP2_Frame_Cloneable::TvynHTTP2_Frame_Cloneable;

    Th2ErrorCodes ErrorCode = h2erNO_ERROR;

    Th2FrameType FrameType() const override { return h2ftRST_STREAM; }
    void ClearFields() override { ErrorCode = h2erNO_ERROR; }
    void Validate(std::span<const std::uint8_t> payload) const override;

protected:
    void Decode(std::span<const std::uint8_t> payload) override;
    std::vector<std::uint8_t> EncodePayload() const override;
};

class TvynHTTP2_Frame_Settings : public TvynHTTP2_Frame_Cloneable<TvynHTTP2_Frame_Settings> {
public:
    using TvynHTTP2_Frame_Cloneable::TvynHTTP2_Frame_Cloneable;

    bool ACK = false;
    std::uint32_t HeaderTableSize = 4096;
    bool EnablePush = true;
    std::uint32_t MaxConcurrentStreams = 2147483647;
    std::uint32_t InitialWindowSize = 65535;
    std::uint32_t MaxFrameSize = 16384;
    std::uint32_t MaxHeaderListSize = 2147483647;
    bool EnableConnectProtocol = false;

    Th2FrameType FrameType() const override { return h2ftSETTINGS; }
    void ClearFlags() override { ACK = false; }
    void ClearFields() override;
    void ReadFlags(std::uint8_t flags) override { ACK = (flags & h2flAck) != 0; }
    void Validate(std::span<const std::uint8_t> payload) const override;

protected:
    std::uint32_t WriteStreamIdentifier() const override { return 0; }
    void Decode(std::span<const std::uint8_t> payload) override;
    std::vector<std::uint8_t> EncodePayload() const override;
    std::uint8_t EncodeFlags() const override { return ACK ? h2flAck : 0; }
};

class TvynHTTP2_Frame_Ping : public TvynHTTP2_Frame_Cloneable<TvynHTTP2_Frame_Ping> {
public:
    using TvynHTTP2_Frame_Cloneable::TvynHTTP2_Frame_Cloneable;

    bool ACK = false;
    std::array<std::uint8_t, 8> PayLoad{};

    Th2FrameType FrameType() const override { return h2ftPING; }
    void ClearFlags() override { ACK = false; }
    void ClearFields() override { PayLoad.fill(0); }
    void ReadFlags(std::uint8_t flags) override { ACK = (flags & h2flAck) != 0; }

protected:
    std::uint32_t WriteStreamIdentifier() const override { return 0; }
    void Decode(std::span<const std::uint8_t> payload) override;
    std::vector<std::uint8_t> EncodePayload() const override { return {PayLoad.begin(), PayLoad.end()}; }
    std::uint8_t EncodeFlags() const override { return ACK ? h2flAck : 0; }
};

class TvynHTTP2_Frame_GoAway : public TvynHTTP2_Frame_Cloneable<TvynHTTP2_Frame_GoAway> {
public:
    using TvynHTTP2_Frame_Cloneable::TvynHTTP2_Frame_Cloneable;

    std::uint32_t LastStreamid = 0;
    Th2ErrorCodes ErrorCode = h2erNO_ERROR;
    std::string AdditionalDebugData;

    Th2FrameType FrameType() const override { return h2ftGOAWAY; }
    void ClearFields() override;
    void Validate(std::span<const std::uint8_t> payload) const override;

protected:
    std::uint32_t WriteStreamIdentifier() const override { return 0; }
    void Decode(std::span<const std::uint8_t> payload) override;
    std::vector<std::uint8_t> EncodePayload() const override;
};

class TvynHTTP2_Frame_WindowUpdate : public TvynHTTP2_Frame_Cloneable<TvynHTTP2_Frame_WindowUpdate> {
public:
    using TvynHTTP2_Frame_Cloneable::TvynHTTP2_Frame_Cloneable;

    std::uint32_t WindowSizeIncrement = 0;

    Th2FrameType FrameType() const override { return h2ftWINDOW_UPDATE; }
    void ClearFields() override { WindowSizeIncrement = 0; }
    void Validate(std::span<const std::uint8_t> payload) const override;

protected:
    void Decode(std::span<const std::uint8_t> payload) override;
    std::vector<std::uint8_t> EncodePayload() const override;
};

class TvynHTTP2_Frame_Continuation : public TvynHTTP2_Frame_Cloneable<TvynHTTP2_Frame_Continuation> {
public:
    using TvynHTTP2_Frame_Cloneable::TvynHTTP2_Frame_Cloneable;

    bool EndHeaders = false;
    std::vector<std::uint8_t> PayLoad;

    Th2FrameType FrameType() const override { return h2ftCONTINUATION; }
    void ClearFlags() override { EndHeaders = false; }
    void ClearFields() override { PayLoad.clear(); }
    void ReadFlags(std::uint8_t flags) override { EndHeaders = (flags & h2flEndHeaders) != 0; }

protected:
    void Decode(std::span<const std::uint8_t> payload) override { PayLoad.assign(payload.begin(), payload.end()); }
    std::vector<std::uint8_t> EncodePayload() const override { return PayLoad; }
    std::uint8_t EncodeFlags() const override { return EndHeaders ? h2flEndHeaders : 0; }
};

// What the engine keeps of a frame type on a stream: the frame and the payload bytes gathered
// under it (a DATA body, a header block being assembled).
struct TvynHTTP2_Read_Stream_Frame {
    std::shared_ptr<TvynHTTP2_Frame_Base> Frame;
    Th2FrameType FrameType = h2ftUNKNOWN;
    // Payload bytes received under this record, padding included.
    std::uint64_t FrameLength = 0;
    std::vector<std::uint8_t> PayLoad;
};

// Records are keyed by stream and type; a promise by the stream it promises.
struct TvynHTTP2_Read_Stream_Key {
    std::uint32_t StreamIdentifier = 0;
    Th2FrameType FrameType = h2ftUNKNOWN;
    std::uint32_t PromisedStreamid = 0;
    auto operator<=>(const TvynHTTP2_Read_Stream_Key&) const = default;
};

class TvynHTTP2_Read_Stream_Frames {
public:
    TvynHTTP2_Read_Stream_Frame* Find(const TvynHTTP2_Read_Stream_Key& key);
    // The record of key, created with a copy of frame when there is none.
    TvynHTTP2_Read_Stream_Frame& Obtain(const TvynHTTP2_Read_Stream_Key& key, const TvynHTTP2_Frame_Base& frame);
    // Both return the body bytes the deleted records held.
    std::size_t Delete(const TvynHTTP2_Read_Stream_Key& key);
    std::size_t DeleteStream(std::uint32_t streamIdentifier);
    std::size_t Count() const { return FItems.size(); }

private:
    std::map<TvynHTTP2_Read_Stream_Key, TvynHTTP2_Read_Stream_Frame> FItems;
};

struct TvynHTTP2_StreamResponse {
    std::uint32_t StreamIdentifier = 0;
    Th2StreamState StreamState = h2ssIdle;
    // The latest frames of each type received on the stream.
    std::shared_ptr<TvynHTTP2_Frame_Headers> Frame_Headers;
    std::shared_ptr<TvynHTTP2_Frame_Data> Frame_Data;
    std::shared_ptr<TvynHTTP2_Frame_PushPromise> Frame_PushPromise;
    // A copy of the request that opened the stream.
    std::unique_ptr<TvynHTTP2_Frame_Headers> Request;
    // Receive window the peer still has on the stream.
    std::int64_t WindowSize = h2DefaultWindowSize;
    // Receives the body instead of the buffer; supplied and owned by the owner.
    TvynMemoryStream* Post_Stream = nullptr;
    // Body bytes received (DATA without padding).
    std::uint64_t BodyLength = 0;
    // This side ended the stream with a stream error: what still arrives for it is dropped.
    bool ResetLocally = false;
};

class TvynHTTP2_StreamResponses {
public:
    std::shared_ptr<TvynHTTP2_StreamResponse> Find(std::uint32_t streamIdentifier) const;
    std::shared_ptr<TvynHTTP2_StreamResponse> Add(std::uint32_t streamIdentifier);
    void Delete(std::uint32_t streamIdentifier) { FItems.erase(streamIdentifier); }
    std::size_t Count() const { return FItems.size(); }
    // Records open or half closed.
    std::size_t ConcurrentStreams() const;

private:
    std::map<std::uint32_t, std::shared_ptr<TvynHTTP2_StreamResponse>> FItems;
};

// DATA waiting for the peer's flow-control windows (RFC 7540 section 6.9). Each stream keeps
// one send window for all its DATA; the connection window is shared.
class TvynHTTP2_Write_Data_Frames {
public:
    // The peer's SETTINGS_INITIAL_WINDOW_SIZE.
    std::int64_t InitialWindowSize() const { return FInitialWindowSize; }
    std::int64_t ConnectionWindowSize() const { return FConnectionWindowSize; }
    // The send window of a stream (the initial size for one not seen yet).
    std::int64_t WindowSize(std::uint32_t streamIdentifier) const;
    std::size_t Count() const { return FItems.size(); }

    // Gives a stream its send window (a stream this side opened or answers).
    void OpenStream(std::uint32_t streamIdentifier);
    // Forgets the stream: its queued DATA is dropped.
    void CloseStream(std::uint32_t streamIdentifier);
    void Add(std::unique_ptr<TvynHTTP2_Frame_Data> frame);
    // Sends what the windows allow. DATA of one stream goes in order; a stream waiting for its
    // window does not hold the others back.
    void Flush();
    // A WINDOW_UPDATE from the peer; stream 0 is the connection. Throws FLOW_CONTROL_ERROR
    // when a window would pass 2^31-1 (a stream error for a stream). Increments for streams
    // that are not open are dropped, as RFC 7540 section 6.9 allows.
    void IncreaseWindow(std::uint32_t streamIdentifier, std::uint32_t increment);
    // A new SETTINGS_INITIAL_WINDOW_SIZE: every stream window moves by the difference.
    void SetInitialWindowSize(std::uint32_t value);

private:
    void FlushOnce();

    std::deque<std::unique_ptr<TvynHTTP2_Frame_Data>> FItems;
    std::map<std::uint32_t, std::int64_t> FStreamWindows;
    std::int64_t FInitialWindowSize = h2DefaultWindowSize;
    std::int64_t FConnectionWindowSize = h2DefaultWindowSize;
    bool FFlushing = false;
    bool FFlushAgain = false;
};

}  // namespace vyn
