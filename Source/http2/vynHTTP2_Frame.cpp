/*
 * Turns a byte stream into validated HTTP/2 frames, and routes frames written by this side to one
 * output callback. ReadBytes appends to FBuffer, and ProcessBuffer cuts it into a frame header and
 * then a payload. ReadHeader checks the header fields and the header-block order, and ReadPayload
 * hands the payload to a reader for its type. Each reader fills a reused per-type frame object,
 * moves the stream's record through EnterRecord's state machine, charges flow-control windows and
 * fires the matching OnRead callback. HEADERS, PUSH_PROMISE and CONTINUATION fragments collect in
 * FBlock until END_HEADERS, then are decoded through the one HPACK context all streams share.
 * Every frame object writes through Emitted, which keeps FWriteData's send streams in step before
 * forwarding the bytes.
 */
#include "http2/vynHTTP2_Frame.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <stdexcept>
#include <string_view>

#include "http2/vynHTTP2_Helpers.h"

namespace vyn {

namespace {

// Largest signed 32-bit value; when MaxConcurrentStreams holds it, CheckConcurrentStreams applies
// no limit.
constexpr std::uint32_t kNoLimit = 2147483647;
// Raised both for an unknown frame type inside an open header block and for a frame that breaks a
// header block.
const char* const kSequenceError = "CONTINUATION frame must be preceded by HEADERS, PUSH_PROMISE or CONTINUATION.";
const char* const kWindowExceeded = "DATA FRAME: Flow-control window exceeded.";

// Throws a connection-level error, PROTOCOL_ERROR unless a code is given; it never returns, so
// checks after a failing test are not reached.
[[noreturn]] void ProtocolError(const std::string& message, Th2ErrorCodes code = h2erPROTOCOL_ERROR) {
    throw TvynHTTP2Exception(message, code);
}

// Throws with an RST_STREAM response for one stream; ReadBytes catches it to mark that stream
// reset locally before rethrowing.
[[noreturn]] void StreamError(const std::string& message, Th2ErrorCodes code, std::uint32_t streamIdentifier) {
    throw TvynHTTP2Exception(message, code, h2errRST_STREAM, streamIdentifier);
}

// Exact, case-sensitive match against the known method texts.
bool IsMethod(std::string_view text) {
    return std::find(std::begin(h2MethodTexts), std::end(h2MethodTexts), text) != std::end(h2MethodTexts);
}

// Accepts only plain ASCII digits: "204" passes, while "", "-1" and "2 0" fail.
bool IsInteger(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// True for the three types whose payload is part of a header block.
bool CarriesHeaderBlock(Th2FrameType type) {
    return type == h2ftHEADERS || type == h2ftPUSH_PROMISE || type == h2ftCONTINUATION;
}

}  // namespace

// HEADERS and PUSH_PROMISE get the shared HPACK context and counter, so every header block on the
// connection uses one decoding table.
TvynHTTP2_Frame::TvynHTTP2_Frame(Th2FrameRole frameRole)
    : FFrameRole(frameRole),
      FFrameData(frameRole),
      FFrameHeaders(frameRole, &FHPACK, &FCounter),
      FFramePriority(frameRole),
      FFrameRSTStream(frameRole),
      FFrameSettings(frameRole),
      FFramePushPromise(frameRole, &FHPACK, &FCounter),
      FFramePing(frameRole),
      FFrameGoAway(frameRole),
      FFrameWindowUpdate(frameRole),
      FFrameContinuation(frameRole) {
    // The counter keeps its own copy of the role; SetFrameRole must update it as well.
    FCounter.FrameRole = frameRole;
    // Routes the output of every frame object through Emitted so stream tracking sees all frames
    // written.
    for (TvynHTTP2_Frame_Base* frame : std::initializer_list<TvynHTTP2_Frame_Base*>{
             &FFrameData, &FFrameHeaders, &FFramePriority, &FFrameRSTStream, &FFrameSettings, &FFramePushPromise,
             &FFramePing, &FFrameGoAway, &FFrameWindowUpdate, &FFrameContinuation}) {
        WireFrame(*frame);
    }
    // Writing a DATA frame does not emit bytes directly; the frame is queued in FWriteData
    // instead.
    FFrameData.OnWriteDataFrame = [this](TvynHTTP2_Frame_Data& frame) { QueueData(frame); };
}

// Changes the role on this object, the counter and every frame object so that they agree about
// direction.
void TvynHTTP2_Frame::SetFrameRole(Th2FrameRole frameRole) {
    FFrameRole = frameRole;
    FCounter.FrameRole = frameRole;
    for (TvynHTTP2_Frame_Base* frame : std::initializer_list<TvynHTTP2_Frame_Base*>{
             &FFrameData, &FFrameHeaders, &FFramePriority, &FFrameRSTStream, &FFrameSettings, &FFramePushPromise,
             &FFramePing, &FFrameGoAway, &FFrameWindowUpdate, &FFrameContinuation}) {
        frame->FrameRole = frameRole;
    }
}

// Replaces any OnWriteBytes handler the frame already had.
void TvynHTTP2_Frame::WireFrame(TvynHTTP2_Frame_Base& frame) {
    frame.OnWriteBytes = [this](TvynHTTP2_Frame_Base& sender, std::span<const std::uint8_t> bytes) {
        Emitted(sender, bytes);
    };
}

void TvynHTTP2_Frame::Emitted(TvynHTTP2_Frame_Base& sender, std::span<const std::uint8_t> bytes) {
    // Streams this side starts or answers get a send window; one it resets loses its DATA.
    if (sender.FrameType() == h2ftHEADERS && !static_cast<TvynHTTP2_Frame_Headers&>(sender).EndStream) {
        FWriteData.OpenStream(sender.StreamIdentifier);
    } else if (sender.FrameType() == h2ftRST_STREAM) {
        FWriteData.CloseStream(sender.StreamIdentifier);
    }
    // Bytes go out unchanged, with this object, not the per-type frame, as the sender.
    if (OnWriteBytes) OnWriteBytes(*this, bytes);
}

// Queues a copy, so the caller may reuse its frame object at once; stream 0 is refused because
// DATA always belongs to a stream.
void TvynHTTP2_Frame::QueueData(const TvynHTTP2_Frame_Data& frame) {
    if (frame.StreamIdentifier == 0) throw std::invalid_argument("DATA needs a stream identifier.");
    auto copy = std::make_unique<TvynHTTP2_Frame_Data>(frame);
    // The queued copy loses the hook that led here, so writing it later does not queue it again.
    copy->OnWriteDataFrame = nullptr;
    FWriteData.Add(std::move(copy));
}

// Writes the frame object chosen by the current FrameType; only HEADERS, RST_STREAM, PING and
// GOAWAY are handled here, and any other type writes nothing and returns 0.
std::size_t TvynHTTP2_Frame::WriteBytes() {
    switch (FrameType) {
        case h2ftHEADERS: return FFrameHeaders.WriteBytes();
        case h2ftRST_STREAM: return FFrameRSTStream.WriteBytes();
        case h2ftPING: return FFramePing.WriteBytes();
        case h2ftGOAWAY: return FFrameGoAway.WriteBytes();
        default: return 0;
    }
}

// ---- records ------------------------------------------------------------------------------

std::shared_ptr<TvynHTTP2_StreamResponse> TvynHTTP2_Frame::NewRecord(std::uint32_t streamIdentifier) {
    // Checked before adding, so the record count never passes MaxStreamRecords; going over it is
    // answered with ENHANCE_YOUR_CALM.
    if (FStreams.Count() >= MaxStreamRecords) {
        ProtocolError("Stream records limit has been exceeded.", h2erENHANCE_YOUR_CALM);
    }
    auto record = FStreams.Add(streamIdentifier);
    // A new record starts with the current InitialWindowSize as its receive window.
    record->WindowSize = InitialWindowSize;
    // The highest identifier is kept per parity: stream 7 updates slot 1 and stream 4 updates slot
    // 0.
    std::uint32_t& highest = FHighestStream[streamIdentifier % 2];
    highest = std::max(highest, streamIdentifier);
    return record;
}

std::shared_ptr<TvynHTTP2_StreamResponse> TvynHTTP2_Frame::AddStreamRequest(std::uint32_t streamIdentifier,
                                                                            const TvynHTTP2_Frame_Headers& request) {
    // An existing record is returned as is, and its stored request is not replaced.
    if (auto existing = FStreams.Find(streamIdentifier)) return existing;
    auto record = NewRecord(streamIdentifier);
    record->StreamState = h2ssOpen;
    record->Request = std::make_unique<TvynHTTP2_Frame_Headers>(request);
    // The stored request copy is cut off from output so it can never emit bytes.
    record->Request->OnWriteBytes = nullptr;
    return record;
}

void TvynHTTP2_Frame::DeleteStreamRequest(std::uint32_t streamIdentifier) {
    // Stream 0 is the connection itself and has no record.
    if (streamIdentifier == 0) return;
    FStreams.Delete(streamIdentifier);
    // Subtracts the bytes still buffered for the stream, keeping FBufferedData equal to what
    // MaxBufferedData is checked against.
    FBufferedData -= FReadStreamFrames.DeleteStream(streamIdentifier);
}

void TvynHTTP2_Frame::DeleteReadStreamFrameById(const TvynHTTP2_Read_Stream_Key& key) {
    // Same bookkeeping as DeleteStreamRequest, for one gathered frame.
    FBufferedData -= FReadStreamFrames.Delete(key);
}

// RFC 7540 section 5.1, for frames received. Streams below the highest one seen that have no
// record are closed ones whose record the owner has freed.
std::shared_ptr<TvynHTTP2_StreamResponse> TvynHTTP2_Frame::EnterRecord(std::uint32_t streamIdentifier,
                                                                       Th2FrameType type, bool endStream) {
    // Frames on stream 0 concern the connection, so no record is entered and nullptr is returned.
    if (streamIdentifier == 0) return nullptr;
    auto record = FStreams.Find(streamIdentifier);
    if (!record) {
        // PRIORITY, RST_STREAM and WINDOW_UPDATE arriving for a freed stream are dropped without
        // error.
        const bool mayFollowClose = type == h2ftPRIORITY || type == h2ftRST_STREAM || type == h2ftWINDOW_UPDATE;
        if (mayFollowClose && SeenBefore(streamIdentifier)) return nullptr;
        if (type == h2ftPRIORITY) return nullptr;  // an idle stream stays idle and costs nothing
        // Any other type for a stream without a record fails: STREAM_CLOSED if the identifier was
        // seen before, PROTOCOL_ERROR otherwise.
        if (type != h2ftHEADERS && type != h2ftPUSH_PROMISE) {
            if (SeenBefore(streamIdentifier)) ProtocolError("Stream is closed.", h2erSTREAM_CLOSED);
            ProtocolError("Idle Stream only accepts HEADERS or PUSHPROMISE frames.");
        }
        // Only HEADERS and PUSH_PROMISE reach this point, so only they create records.
        record = NewRecord(streamIdentifier);
    }
    Th2StreamState& state = record->StreamState;
    // PRIORITY and WINDOW_UPDATE leave the state unchanged and are accepted in the reserved and
    // half-closed (remote) states.
    const bool control = type == h2ftPRIORITY || type == h2ftWINDOW_UPDATE;
    switch (state) {
        case h2ssIdle:
            // A HEADERS frame carrying END_STREAM skips open and goes straight to half-closed
            // (remote).
            if (type == h2ftHEADERS) state = endStream ? h2ssHalfClosedRemote : h2ssOpen;
            else if (type == h2ftPUSH_PROMISE) state = h2ssReservedRemote;
            else if (type != h2ftPRIORITY) ProtocolError("Idle Stream only accepts HEADERS or PUSHPROMISE frames.");
            break;
        // Only RST_STREAM moves a locally reserved stream, and it moves it to closed.
        case h2ssReservedLocal:
            if (type == h2ftRST_STREAM) state = h2ssClosed;
            else if (!control) ProtocolError("Reserved Local Stream only accepts RST_STREAM, PRIORITY or WINDOW_UPDATE Frames.");
            break;
        case h2ssReservedRemote:
            // The pushed response's HEADERS opens the stream half-closed (local), or closes it
            // when END_STREAM is set.
            if (type == h2ftHEADERS) state = endStream ? h2ssClosed : h2ssHalfClosedLocal;
            else if (type == h2ftRST_STREAM) state = h2ssClosed;
            else if (!control) {
                ProtocolError("Reserved Remote Stream only accepts HEADERS, RST_STREAM, PRIORITY or WINDOW_UPDATE Frames.");
            }
            break;
        case h2ssOpen:
            // RST_STREAM closes the stream; DATA or HEADERS with END_STREAM half-closes it; any
            // other frame leaves it open.
            if (type == h2ftRST_STREAM || ((type == h2ftHEADERS || type == h2ftDATA) && endStream)) {
                state = type == h2ftRST_STREAM ? h2ssClosed : h2ssHalfClosedRemote;
            }
            break;
        case h2ssHalfClosedLocal:
            // The remote side was the last one sending, so its END_STREAM or an RST_STREAM closes
            // the stream.
            if (type == h2ftRST_STREAM || ((type == h2ftHEADERS || type == h2ftDATA) && endStream)) state = h2ssClosed;
            break;
        case h2ssHalfClosedRemote:
            // The peer has ended its side, so DATA or HEADERS here fail with STREAM_CLOSED.
            if (type == h2ftRST_STREAM) state = h2ssClosed;
            else if (!control) {
                ProtocolError("Half Closed Remote Stream only accepts RST_STREAM, PRIORITY or WINDOW_UPDATE Frames.",
                              h2erSTREAM_CLOSED);
            }
            break;
        case h2ssClosed:
            // RFC 7540 section 5.1: WINDOW_UPDATE and RST_STREAM may still follow a close.
            if (!control && type != h2ftRST_STREAM) ProtocolError("Stream is closed.", h2erSTREAM_CLOSED);
            break;
    }
    return record;
}

// A peer's even streams are pushed ones; a server's peer may still update the window of a
// stream the server promised.
void TvynHTTP2_Frame::CheckParity(std::uint32_t streamIdentifier, const TvynHTTP2_StreamResponse& stream,
                                  bool ownPushAllowed) const {
    // With ownPushAllowed, identifiers up to the counter's last one count as this side's own; for
    // example, with a last identifier of 8, a WINDOW_UPDATE on stream 4 passes.
    const bool ownPush = ownPushAllowed && streamIdentifier <= FCounter.LastStreamIdentifier;
    // Only read roles check parity. An even stream passes only when it carries a received
    // PUSH_PROMISE or counts as this side's own.
    if (IsReadRole(FFrameRole) && streamIdentifier % 2 == 0 && !stream.Frame_PushPromise && !ownPush) {
        ProtocolError("Received Stream Identifier is Even.");
    }
}

void TvynHTTP2_Frame::CheckConcurrentStreams() const {
    // Runs after a header block is complete, so the stream just opened is counted; a count equal
    // to the limit passes and one above it fails.
    if (MaxConcurrentStreams != kNoLimit && FStreams.ConcurrentStreams() > MaxConcurrentStreams) {
        ProtocolError("CONCURRENT STREAM limit has been exceeded.");
    }
}

void TvynHTTP2_Frame::MarkReset(std::uint32_t streamIdentifier) {
    // An unknown identifier is ignored. For a known one, the flag makes ReadData, ReadHeaders and
    // CompleteHeaders drop whatever else arrives on the stream.
    if (auto record = FStreams.Find(streamIdentifier)) {
        record->ResetLocally = true;
        record->StreamState = h2ssClosed;
    }
}

// ---- reading ------------------------------------------------------------------------------

void TvynHTTP2_Frame::ReadBytes(std::span<const std::uint8_t> bytes) {
    // Bytes are appended first, even on a nested call, so nothing fed from a handler is lost.
    FBuffer.insert(FBuffer.end(), bytes.begin(), bytes.end());
    if (FReading) return;  // a handler fed more: the loop below takes it in turn
    FReading = true;
    // FReading is cleared on every exit path; otherwise later calls would only append and never
    // process.
    try {
        ProcessBuffer();
    } catch (const TvynHTTP2Exception& error) {
        FReading = false;
        // Marks the stream reset locally, so its remaining frames are dropped. Because
        // ProcessBuffer has already moved past the failing frame, a later call resumes at the next
        // frame.
        if (error.ErrorResponse() == h2errRST_STREAM) MarkReset(error.StreamIdentifier());
        throw;
    } catch (...) {
        FReading = false;
        throw;
    }
    FReading = false;
}

void TvynHTTP2_Frame::ProcessBuffer() {
    while (true) {
        // Recomputed on each pass, because a handler may have grown FBuffer and moved its storage.
        const std::size_t available = FBuffer.size() - FBufferStart;
        const std::span<const std::uint8_t> ahead(FBuffer.data() + FBufferStart, available);
        if (FReadState == h2rsHeader || FReadState == h2rsHeaderWait) {
            // A partial header waits in the buffer until more bytes arrive.
            if (available < h2FrameHeaderLength) {
                FReadState = h2rsHeaderWait;
                break;
            }
            // Consumed before it is checked, so a failing header is not parsed again on the next
            // call.
            FBufferStart += h2FrameHeaderLength;
            FReadState = h2rsPayload;
            ReadHeader(ahead.first(h2FrameHeaderLength));
        } else {
            // The whole payload of FrameLength bytes must be present before anything is read.
            if (available < FrameLength) {
                FReadState = h2rsPayloadWait;
                break;
            }
            // The payload is ours now: a handler may feed the buffer, so work on a copy.
            const std::vector<std::uint8_t> payload(ahead.begin(), ahead.begin() + static_cast<std::ptrdiff_t>(FrameLength));
            FBufferStart += FrameLength;
            FReadState = h2rsHeader;
            ReadPayload(payload);
        }
    }
    // Fully consumed buffers are emptied. Otherwise the read prefix is erased once it exceeds
    // 65536 bytes and more than half the buffer; for example, with a size of 200000 and a start of
    // 120000, 120000 bytes are erased and the start returns to 0.
    if (FBufferStart == FBuffer.size()) {
        FBuffer.clear();
        FBufferStart = 0;
    } else if (FBufferStart > 65536 && FBufferStart * 2 > FBuffer.size()) {
        FBuffer.erase(FBuffer.begin(), FBuffer.begin() + static_cast<std::ptrdiff_t>(FBufferStart));
        FBufferStart = 0;
    }
}

void TvynHTTP2_Frame::ReadHeader(std::span<const std::uint8_t> header) {
    const std::uint8_t typeByte = header[3];
    // Any type byte beyond CONTINUATION maps to h2ftUNKNOWN, so ReadPayload skips the frame.
    FrameType = typeByte <= h2ftCONTINUATION ? static_cast<Th2FrameType>(typeByte) : h2ftUNKNOWN;
    // Length comes from the first three header bytes; the stream identifier is read from bytes 5
    // to 8, with its reserved top bit masked off.
    FrameLength = h2ReadInteger(header, 0, 3);
    FFlags = header[4];
    StreamIdentifier = h2ReadInteger(header, 5, 4) & 0x7fffffff;
    // An unknown type while a header block is still open breaks the block.
    if (FrameType == h2ftUNKNOWN && !FLastRecord.EndHeaders) ProtocolError(kSequenceError);
    if (FrameLength > MaxFrameSize) {
        ProtocolError("Frame size greater than MaxFrameSize: " + std::to_string(MaxFrameSize), h2erFRAME_SIZE_ERROR);
    }
    // A PING payload is always exactly 8 octets, whatever MaxFrameSize allows.
    if (FrameType == h2ftPING && FrameLength != 8) {
        ProtocolError("PING FRAME: Frame size must be 8 octets.", h2erFRAME_SIZE_ERROR);
    }
    // Identifier checks run first, because CheckHeaderBlockSequence then overwrites FLastRecord
    // with this frame.
    CheckStreamIdentifier();
    CheckHeaderBlockSequence();
}

void TvynHTTP2_Frame::CheckStreamIdentifier() {
    const std::uint32_t id = StreamIdentifier;
    // FLastStreamReceived tracks the highest identifier seen on header-block and DATA frames only.
    if (CarriesHeaderBlock(FrameType) || FrameType == h2ftDATA) {
        // Only a HEADERS frame opens a stream; it must be new (RFC 7540 section 5.1.1).
        const bool opens = FrameType == h2ftHEADERS && id != 0 && !FStreams.Find(id);
        // A server's peer must open streams in rising order: after stream 7, a new HEADERS on
        // stream 5 fails.
        if (opens && FFrameRole == h2frServerRead && id <= FLastStreamReceived) {
            ProtocolError("StreamIdentifier is lower than LAST Stream Received.");
        }
        // A client only expects new streams that were pushed, and those are even, so a new odd
        // stream fails.
        if (opens && FFrameRole == h2frClientRead && id % 2 == 1) ProtocolError("StreamIdentifier is Unexpected.");
        FLastStreamReceived = std::max(FLastStreamReceived, id);
    }
    const bool closed = IsClosedStream(id);
    // Each type's rule on stream 0 follows; WINDOW_UPDATE and unknown types may use either stream
    // 0 or a real stream.
    switch (FrameType) {
        case h2ftDATA:
            if (id == 0) ProtocolError("DATA FRAME: Stream Identifier can not be zero.");
            if (closed) ProtocolError("DATA FRAME: Stream Identifier already closed.");
            break;
        case h2ftHEADERS:
            if (id == 0) ProtocolError("HEADER FRAME: Stream Identifier can not be zero.");
            if (closed) ProtocolError("HEADER FRAME: Stream Identifier already closed.");
            break;
        case h2ftPRIORITY:
            if (id == 0) ProtocolError("PRIORITY FRAME: Stream Identifier can not be zero.");
            break;
        case h2ftRST_STREAM:
            if (id == 0) ProtocolError("RST_STREAM FRAME: Stream Identifier can not be zero.");
            break;
        case h2ftSETTINGS:
            if (id != 0) ProtocolError("SETTINGS FRAME: Stream Identifier can not be greater than zero.");
            break;
        case h2ftPUSH_PROMISE:
            if (id == 0) ProtocolError("PUSH PROMISE FRAME: Stream Identifier can not be zero.");
            break;
        case h2ftPING:
            if (id != 0) ProtocolError("PING FRAME: Stream Identifier can not be greater than zero.");
            break;
        case h2ftGOAWAY:
            if (id != 0) ProtocolError("GO AWAY: Stream Identifier can not be greater than zero.");
            break;
        case h2ftCONTINUATION:
            if (id == 0) ProtocolError("CONTINUATION FRAME: Stream Identifier can not be zero.");
            break;
        default: break;
    }
}

void TvynHTTP2_Frame::CheckHeaderBlockSequence() {
    // RFC 7540 section 6.10: a header block is one HEADERS or PUSH_PROMISE and the
    // CONTINUATION frames of the same stream right behind it.
    if (!FLastRecord.EndHeaders) {
        // While a block is open, only a CONTINUATION on the same stream may come next; anything
        // else, even on that stream, fails.
        if (FrameType != h2ftCONTINUATION || StreamIdentifier != FLastRecord.StreamIdentifier) {
            ProtocolError(kSequenceError);
        }
    } else if (FrameType == h2ftCONTINUATION) {
        ProtocolError("CONTINUATION frame must be preceded by Frame with no EndHeaders.");
    }
    FLastRecord.FrameType = FrameType;
    FLastRecord.StreamIdentifier = StreamIdentifier;
    // Frames that carry no header block count as complete, so only HEADERS, PUSH_PROMISE or
    // CONTINUATION without END_HEADERS leave a block open. For example, HEADERS on stream 3
    // without the flag means the next frame must be a CONTINUATION on stream 3.
    FLastRecord.EndHeaders = !CarriesHeaderBlock(FrameType) || (FFlags & h2flEndHeaders) != 0;
}

void TvynHTTP2_Frame::ReadPayload(std::span<const std::uint8_t> payload) {
    // Header checks have already passed, and FrameType, FFlags and StreamIdentifier still describe
    // this payload.
    switch (FrameType) {
        case h2ftDATA: ReadData(payload); break;
        case h2ftHEADERS: ReadHeaders(payload); break;
        case h2ftPRIORITY: ReadControl(FFramePriority, payload, true, OnReadFramePriority); break;
        case h2ftRST_STREAM: ReadControl(FFrameRSTStream, payload, true, OnReadFrameRSTStream); break;
        case h2ftSETTINGS: ReadControl(FFrameSettings, payload, false, OnReadFrameSettings); break;
        case h2ftPUSH_PROMISE: ReadPushPromise(payload); break;
        case h2ftPING: ReadControl(FFramePing, payload, false, OnReadFramePing); break;
        case h2ftGOAWAY: ReadControl(FFrameGoAway, payload, false, OnReadFrameGoAway); break;
        case h2ftWINDOW_UPDATE: ReadWindowUpdate(payload); break;
        case h2ftCONTINUATION: ReadContinuation(payload); break;
        case h2ftUNKNOWN: break;  // RFC 7540 section 4.1: unknown types are ignored
    }
}

// Shared path for PRIORITY, RST_STREAM, SETTINGS, PING and GOAWAY. The payload is parsed before
// the record is entered, so a malformed payload throws before any stream state changes, and the
// event fires last.
template <class TFrame>
void TvynHTTP2_Frame::ReadControl(TFrame& frame, std::span<const std::uint8_t> payload, bool entersRecord,
                                  const TvynHTTP2ReadFrameEvent<TFrame>& event) {
    frame.ReadFlags(FFlags);
    frame.StreamIdentifier = StreamIdentifier;
    frame.FrameLength = FrameLength;
    frame.ReadPayload(payload);
    if (entersRecord) EnterRecord(StreamIdentifier, FrameType, false);
    if (event) event(*this, frame);
}

void TvynHTTP2_Frame::ReadWindowUpdate(std::span<const std::uint8_t> payload) {
    FFrameWindowUpdate.StreamIdentifier = StreamIdentifier;
    FFrameWindowUpdate.FrameLength = FrameLength;
    FFrameWindowUpdate.ReadPayload(payload);
    // EnterRecord returns nullptr for stream 0 or for a freed stream, so parity is checked only
    // when a record exists; own pushed streams are allowed here.
    if (auto record = EnterRecord(StreamIdentifier, h2ftWINDOW_UPDATE, false)) CheckParity(StreamIdentifier, *record, true);
    if (OnReadFrameWindowUpdate) OnReadFrameWindowUpdate(*this, FFrameWindowUpdate);
}

void TvynHTTP2_Frame::ReadData(std::span<const std::uint8_t> payload) {
    TvynHTTP2_Frame_Data& frame = FFrameData;
    frame.ReadFlags(FFlags);
    frame.StreamIdentifier = StreamIdentifier;
    frame.FrameLength = FrameLength;
    // Every DATA counts against the connection window, even on a stream being dropped.
    ConsumeConnectionWindow(payload.size());
    frame.ReadPayload(payload);
    const auto existing = FStreams.Find(StreamIdentifier);
    // For a stream reset locally, the connection window has been charged but the data is dropped,
    // and the stream window is left alone.
    if (existing && existing->ResetLocally) return;
    // DATA cannot create a record, so EnterRecord either throws or returns a record.
    const auto record = EnterRecord(StreamIdentifier, h2ftDATA, frame.EndStream);
    TvynHTTP2_StreamResponse& stream = *record;
    CheckParity(StreamIdentifier, stream);
    // The stream window is charged with the whole payload, while BodyLength counts only Data,
    // which is what Content-Length is checked against.
    ConsumeStreamWindow(stream, payload.size(), frame.EndStream);
    stream.BodyLength += frame.Data.size();

    // Data is gathered unless the mode is fragments only or the stream writes to a post stream;
    // fragment events fire unless the mode is buffer only.
    const bool buffer = FragmentedData != h2fdOnlyFragmented && stream.Post_Stream == nullptr;
    const bool fragments = FragmentedData != h2fdOnlyBuffer;
    TvynHTTP2_Read_Stream_Frame& gathered = FReadStreamFrames.Obtain({StreamIdentifier, h2ftDATA, 0}, frame);
    // On the first DATA frame of a stream, the gathered frame's Data is cleared, so PayLoad alone
    // holds the bytes until the stream ends.
    if (gathered.FrameLength == 0) static_cast<TvynHTTP2_Frame_Data&>(*gathered.Frame).Data.clear();
    gathered.FrameLength += payload.size();
    if (buffer) {
        // The limit covers the data buffered across all streams; going over it resets this stream
        // only.
        if (FBufferedData + frame.Data.size() > MaxBufferedData) {
            StreamError("DATA FRAME: buffered DATA greater than MaxBufferedData.", h2erENHANCE_YOUR_CALM, StreamIdentifier);
        }
        gathered.PayLoad.insert(gathered.PayLoad.end(), frame.Data.begin(), frame.Data.end());
        FBufferedData += frame.Data.size();
    }
    if (stream.Post_Stream) stream.Post_Stream->Write(frame.Data);
    if (!frame.EndStream) {
        if (fragments && OnReadStreamResponseFragment) OnReadStreamResponseFragment(*this, stream, frame.Data);
        return;
    }
    std::shared_ptr<TvynHTTP2_Frame_Data> whole;
    // In buffer mode, the gathered frame becomes the whole body: it takes the last frame's flags
    // and padding, and its PayLoad is released.
    if (buffer) {
        whole = std::static_pointer_cast<TvynHTTP2_Frame_Data>(gathered.Frame);
        whole->EndStream = true;
        whole->Padded = frame.Padded;
        whole->PadLength = frame.PadLength;
        whole->Data.insert(whole->Data.end(), gathered.PayLoad.begin(), gathered.PayLoad.end());
        gathered.PayLoad.clear();
        gathered.PayLoad.shrink_to_fit();
    } else {
        // Without buffering, the delivered frame holds only the last frame's data.
        whole = std::make_shared<TvynHTTP2_Frame_Data>(frame);
    }
    if (OnReadFrameData) OnReadFrameData(*this, *whole);
    stream.Frame_Data = whole;
    // The last chunk reaches the fragment callback after OnReadFrameData has seen the whole frame.
    if (fragments && OnReadStreamResponseFragment) OnReadStreamResponseFragment(*this, stream, frame.Data);
    // The Content-Length check needs the whole body, so it runs only when the data was buffered.
    if (buffer) ResponseComplete(stream);
    if (stream.Post_Stream && OnReadDonePostStream) {
        // A stream with no stored headers reports an empty header list.
        static const std::vector<std::string> none;
        OnReadDonePostStream(*this, stream.Frame_Headers ? stream.Frame_Headers->Headers : none, stream.Post_Stream);
    }
}

void TvynHTTP2_Frame::ReadHeaders(std::span<const std::uint8_t> payload) {
    TvynHTTP2_Frame_Headers& frame = FFrameHeaders;
    frame.ReadFlags(FFlags);
    frame.StreamIdentifier = StreamIdentifier;
    frame.FrameLength = FrameLength;
    frame.ReadPayload(payload);
    // A stream this side reset takes nothing more, but its block still goes through the
    // decoder, which shares its table with every other stream.
    const auto existing = FStreams.Find(StreamIdentifier);
    if (!existing || !existing->ResetLocally) {
        if (existing && existing->Frame_Headers) {
            // RFC 7540 section 8.1: after informational (1xx) headers come the final ones;
            // after the final ones only trailers, which end the stream.
            const int status = existing->Frame_Headers->Status();
            // Once headers with a status outside 100 to 199 are stored, another HEADERS is only
            // allowed as trailers carrying END_STREAM.
            if ((status < 100 || status >= 200) && !frame.EndStream) {
                ProtocolError("HEADER Frame cannot be received after receive EndHeaders = True.");
            }
        }
        CheckParity(StreamIdentifier, *EnterRecord(StreamIdentifier, h2ftHEADERS, frame.EndStream));
    }
    // A copy is taken because FFrameHeaders is reused for the next frame, while the copy stays
    // with the gathered record and the header block.
    auto copy = std::make_shared<TvynHTTP2_Frame_Headers>(frame);
    TvynHTTP2_Read_Stream_Frame& record = FReadStreamFrames.Obtain({StreamIdentifier, h2ftHEADERS, 0}, frame);
    record.Frame = copy;
    record.FrameLength += payload.size();
    // The block is decoded now if END_HEADERS is set; otherwise decoding waits for the
    // CONTINUATION frames.
    StartHeaderBlock(copy, frame.HeaderBlockFragment());
    // When END_HEADERS is missing, this check passes the current count and is repeated once
    // ReadContinuation completes the block.
    CheckConcurrentStreams();
}

void TvynHTTP2_Frame::ReadPushPromise(std::span<const std::uint8_t> payload) {
    TvynHTTP2_Frame_PushPromise& frame = FFramePushPromise;
    frame.ReadFlags(FFlags);
    frame.StreamIdentifier = StreamIdentifier;
    frame.FrameLength = FrameLength;
    frame.ReadPayload(payload);
    // RFC 7540 section 8.2: only a server pushes, on a stream the client opened, a stream
    // that is new and even.
    if (FFrameRole == h2frServerRead) ProtocolError("PUSH PROMISE FRAME: a client cannot push.");
    const auto associated = FStreams.Find(StreamIdentifier);
    // The promise must ride on a stream that is open or half-closed (local).
    if (!associated || (associated->StreamState != h2ssOpen && associated->StreamState != h2ssHalfClosedLocal)) {
        ProtocolError("PUSH PROMISE FRAME: Stream Identifier is not open.");
    }
    const std::uint32_t promised = frame.PromisedStreamid;
    // Zero and odd promised identifiers both fail with this message.
    if (promised == 0 || promised % 2 == 1) ProtocolError("PUSH PROMISE FRAME: Promised Stream Identifier is Odd.");
    if (SeenBefore(promised)) ProtocolError("PUSH PROMISE FRAME: Promised Stream Identifier is not new.");
    // Creates the promised stream's record in the reserved (remote) state.
    EnterRecord(promised, h2ftPUSH_PROMISE, false);
    auto copy = std::make_shared<TvynHTTP2_Frame_PushPromise>(frame);
    // The key includes the promised identifier, so several promises on one stream are kept apart.
    TvynHTTP2_Read_Stream_Frame& record = FReadStreamFrames.Obtain({StreamIdentifier, h2ftPUSH_PROMISE, promised}, frame);
    record.Frame = copy;
    record.FrameLength += payload.size();
    StartHeaderBlock(copy, frame.HeaderBlockFragment());
}

void TvynHTTP2_Frame::ReadContinuation(std::span<const std::uint8_t> payload) {
    TvynHTTP2_Frame_Continuation& frame = FFrameContinuation;
    frame.ReadFlags(FFlags);
    frame.StreamIdentifier = StreamIdentifier;
    frame.FrameLength = FrameLength;
    frame.ReadPayload(payload);
    // The whole CONTINUATION payload is appended to the block, unchanged.
    AppendHeaderBlock(payload);
    if (OnReadFrameContinuation) OnReadFrameContinuation(*this, frame);
    if (frame.EndHeaders) {
        CompleteHeaderBlock();
        CheckConcurrentStreams();
    }
}

void TvynHTTP2_Frame::StartHeaderBlock(std::shared_ptr<TvynHTTP2_Frame_HPACK_Base> frame,
                                       std::span<const std::uint8_t> fragment) {
    // Only one block is in progress at a time, because CheckHeaderBlockSequence rejects anything
    // that interleaves.
    FBlockFrame = std::move(frame);
    FBlock.clear();
    AppendHeaderBlock(fragment);
    if (FBlockFrame->EndHeaders) CompleteHeaderBlock();
}

void TvynHTTP2_Frame::AppendHeaderBlock(std::span<const std::uint8_t> fragment) {
    // Limits the encoded size before appending: with a limit of 16384 and 16000 bytes held, a
    // 500-byte fragment fails.
    if (FBlock.size() + fragment.size() > FHPACK.MaxHeaderListSize) {
        ProtocolError("Header block greater than MaxHeaderListSize.", h2erENHANCE_YOUR_CALM);
    }
    FBlock.insert(FBlock.end(), fragment.begin(), fragment.end());
}

void TvynHTTP2_Frame::CompleteHeaderBlock() {
    // Taken out of FBlockFrame before the callbacks run, so a block started from a handler starts
    // clean.
    const std::shared_ptr<TvynHTTP2_Frame_HPACK_Base> frame = std::move(FBlockFrame);
    frame->EndHeaders = true;
    // Every block is decoded, including one for a reset stream, to keep the shared HPACK table in
    // step with the peer.
    frame->DecodeHeaderBlock(FBlock);
    FBlock.clear();
    // A buffer grown past 65536 bytes gives its memory back once emptied.
    if (FBlock.capacity() > 65536) FBlock.shrink_to_fit();
    if (frame->FrameType() == h2ftHEADERS) {
        CompleteHeaders(std::static_pointer_cast<TvynHTTP2_Frame_Headers>(frame));
    } else {
        CompletePushPromise(std::static_pointer_cast<TvynHTTP2_Frame_PushPromise>(frame));
    }
}

void TvynHTTP2_Frame::CompleteHeaders(const std::shared_ptr<TvynHTTP2_Frame_Headers>& headers) {
    const auto record = FStreams.Find(headers->StreamIdentifier);
    // A freed or locally reset stream has its block decoded but skips validation and callbacks.
    if (!record || record->ResetLocally) return;
    TvynHTTP2_StreamResponse& stream = *record;
    const int earlierStatus = stream.Frame_Headers ? stream.Frame_Headers->Status() : 0;
    // A second HEADERS after final headers is a trailer block; it is validated without
    // pseudo-headers and is not stored.
    const bool trailers = stream.Frame_Headers && (earlierStatus < 100 || earlierStatus >= 200);
    ValidateHeaders(headers->Headers, trailers);
    if (!trailers) stream.Frame_Headers = headers;
    if (OnReadFrameHeaders) OnReadFrameHeaders(*this, *headers);
    if (headers->EndStream) {
        ResponseComplete(stream);
    } else if (!trailers && headers->Method() == "POST" && OnReadCreatePostStream) {
        TvynMemoryStream* post = nullptr;
        OnReadCreatePostStream(*this, headers->Headers, post);
        stream.Post_Stream = post;
    }
}

void TvynHTTP2_Frame::CompletePushPromise(const std::shared_ptr<TvynHTTP2_Frame_PushPromise>& promise) {
    const auto record = FStreams.Find(promise->PromisedStreamid);
    // A promise whose reserved stream has been freed is dropped.
    if (!record) return;
    record->Frame_PushPromise = promise;
    if (OnReadFramePushPromise) OnReadFramePushPromise(*this, *promise);
}

void TvynHTTP2_Frame::ValidateHeaders(const std::vector<std::string>& lines, bool trailers) const {
    static constexpr std::array<std::string_view, 5> kConnectionFields{"connection", "keep-alive", "proxy-connection",
                                                                       "transfer-encoding", "upgrade"};
    std::vector<std::string> pseudo;
    bool regularSeen = false;
    for (const std::string& line : lines) {
        const std::size_t equals = line.find('=');
        // Lines have the form name=value, with both sides trimmed; a line without '=' gets an
        // empty value.
        const std::string name(h2Trim(std::string_view(line).substr(0, equals)));
        const std::string value(equals == std::string::npos ? std::string_view() : h2Trim(std::string_view(line).substr(equals + 1)));
        const bool isPseudo = !name.empty() && name[0] == ':';
        // Pseudo-headers must all come before the first regular field.
        if (isPseudo && regularSeen) {
            ProtocolError("PSEUDO-HEADERS cannot appear in a Header Block AFTER a REGULAR field.");
        }
        if (!isPseudo && std::find(kConnectionFields.begin(), kConnectionFields.end(), name) != kConnectionFields.end()) {
            ProtocolError("CONNECTION HEADER fields are not allowed.");
        }
        if (std::any_of(name.begin(), name.end(), [](char c) { return c >= 'A' && c <= 'Z'; })) {
            ProtocolError("HEADER name cannot contain UPPERCASE letters.");
        }
        // RFC 9113 section 8.2.1: these would change what the field means further on.
        if (line.find_first_of(std::string_view("\0\r\n", 3)) != std::string::npos) {
            ProtocolError("HEADER field cannot contain NUL, CR or LF.");
        }
        if (isPseudo) {
            pseudo.push_back(name);
            // Each listed pseudo-header gets its own value check. Other pseudo names pass here and
            // are rejected further down as unknown.
            const bool valid = name == ":method"   ? IsMethod(value)
                               : name == ":status" ? IsInteger(value)
                               : name == ":scheme" || name == ":path" || name == ":authority" ? !value.empty()
                                                                                             : true;
            if (!valid) ProtocolError("PSEUDO-HEADER " + name + " value \"" + value + "\" is invalid.");
        } else {
            regularSeen = true;
            if (name == "te" && value != "trailers") {
                ProtocolError("TE HEADER must not contain any value other than \"trailers\".");
            }
        }
    }
    static const std::vector<std::string> kResponse{":status"};
    static const std::vector<std::string> kRequest{":authority", ":method", ":path", ":scheme"};
    static const std::vector<std::string> kNone;
    // A client's peer must send only :status and a server's peer must send exactly the four
    // request fields; trailers allow no pseudo-headers. Both lists are sorted, as binary_search
    // needs.
    const std::vector<std::string>& allowed = trailers                       ? kNone
                                              : FFrameRole == h2frClientRead ? kResponse
                                              : FFrameRole == h2frServerRead ? kRequest
                                                                             : kNone;
    // Sorting puts duplicates next to each other and makes binary_search valid.
    std::sort(pseudo.begin(), pseudo.end());
    // Every allowed field is also required: a request without :path fails here.
    for (const std::string& required : allowed) {
        if (!std::binary_search(pseudo.begin(), pseudo.end(), required)) {
            ProtocolError("PSEUDO-HEADER " + required + " not found.");
        }
    }
    // After sorting, two :method lines sit side by side and fail.
    for (std::size_t i = 0; i < pseudo.size(); ++i) {
        if (i > 0 && pseudo[i] == pseudo[i - 1]) ProtocolError("PSEUDO-HEADER field cannot be duplicated.");
        if (!std::binary_search(allowed.begin(), allowed.end(), pseudo[i])) {
            ProtocolError("PSEUDO-HEADER field is Unknown.");
        }
    }
}

void TvynHTTP2_Frame::ResponseComplete(TvynHTTP2_StreamResponse& stream) {
    // RFC 7540 section 8.1.2.6; a HEAD request and 204 or 304 answers carry a length but no body.
    const TvynHTTP2_Frame_Headers* headers = stream.Frame_Headers.get();
    // Without stored headers the status is 0, and the Content-Length check is skipped.
    const int status = headers ? headers->Status() : 0;
    const bool bodyless = status == 204 || status == 304 || (stream.Request && stream.Request->Value(":method") == "HEAD");
    if (headers && !bodyless) {
        for (const std::string& line : headers->Headers) {
            // Every content-length line must match. A value that does not parse counts as 0, so
            // "abc" passes only for an empty body.
            if (!line.starts_with("content-length=")) continue;
            const std::string_view text = h2Trim(std::string_view(line).substr(15));
            std::uint64_t length = 0;
            const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), length);
            if (error != std::errc() || end != text.data() + text.size()) length = 0;
            if (length != stream.BodyLength) {
                ProtocolError("CONTENT-LENGTH is not equal the DATA frame payload length");
            }
        }
    }
    if (OnReadStreamResponse) OnReadStreamResponse(*this, stream);
}

// ---- receive flow control -----------------------------------------------------------------

void TvynHTTP2_Frame::ConsumeConnectionWindow(std::size_t length) {
    // Throws before subtracting, so the window never goes negative.
    if (static_cast<std::int64_t>(length) > FReadWindow) ProtocolError(kWindowExceeded, h2erFLOW_CONTROL_ERROR);
    FReadWindow -= static_cast<std::int64_t>(length);
    // Credit goes back once half the window is used, so the peer never waits on a full one.
    if (FReadWindow <= h2DefaultWindowSize / 2) {
        // The increment refills the window to the default; for example, with a default of 1000 and
        // 400 left, 600 is sent back.
        const std::int64_t increment = h2DefaultWindowSize - FReadWindow;
        SendWindowUpdate(0, increment);
        FReadWindow += increment;
    }
}

void TvynHTTP2_Frame::ConsumeStreamWindow(TvynHTTP2_StreamResponse& stream, std::size_t length, bool endStream) {
    // Overrunning a stream window resets that stream rather than the connection.
    if (static_cast<std::int64_t>(length) > stream.WindowSize) {
        StreamError(kWindowExceeded, h2erFLOW_CONTROL_ERROR, stream.StreamIdentifier);
    }
    stream.WindowSize -= static_cast<std::int64_t>(length);
    // A stream that ends gets no credit back, and an InitialWindowSize of zero turns updates off.
    if (!endStream && InitialWindowSize > 0 && stream.WindowSize <= InitialWindowSize / 2) {
        const std::int64_t increment = InitialWindowSize - stream.WindowSize;
        SendWindowUpdate(stream.StreamIdentifier, increment);
        stream.WindowSize += increment;
    }
}

void TvynHTTP2_Frame::SendWindowUpdate(std::uint32_t streamIdentifier, std::int64_t increment) {
    // Reuses FFrameWindowUpdate, so after this its fields describe the frame sent rather than the
    // last one read; the bytes leave through Emitted and OnWriteBytes.
    FFrameWindowUpdate.StreamIdentifier = streamIdentifier;
    FFrameWindowUpdate.WindowSizeIncrement = static_cast<std::uint32_t>(increment);
    FFrameWindowUpdate.WriteBytes();
}

}  // namespace vyn
