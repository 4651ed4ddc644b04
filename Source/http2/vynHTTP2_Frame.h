// The HTTP/2 frame engine (RFC 7540): one per direction of a connection. A reading engine
// turns received bytes into validated frames, stream records and events, and answers the
// peer's DATA with WINDOW_UPDATE; a writing engine builds frames and holds DATA back until the
// peer's windows allow it. Sans-I/O: bytes in through ReadBytes, bytes out through
// OnWriteBytes; no socket, clock or lock. Not thread-safe: one owner drives it, and its
// handlers may call back into it (more input is queued behind the frame in progress).
//
// Failures throw TvynHTTP2Exception: the owner answers a connection error with GOAWAY and a
// stream error with RST_STREAM; after a stream error, what still arrives for that stream is
// dropped and ReadBytes({}) goes on with what is buffered.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "http2/vynHTTP2_Classes.h"
#include "http2/vynHTTP2_HPACK.h"
#include "http2/vynHTTP2_Types.h"

namespace vyn {

class TvynHTTP2_Frame;

using TvynHTTP2WriteBytesEvent = std::function<void(TvynHTTP2_Frame& sender, std::span<const std::uint8_t> bytes)>;
template <class TFrame>
using TvynHTTP2ReadFrameEvent = std::function<void(TvynHTTP2_Frame& sender, TFrame& frame)>;
using TvynHTTP2ReadFrameDataEvent = TvynHTTP2ReadFrameEvent<TvynHTTP2_Frame_Data>;
using TvynHTTP2ReadResponseEvent = std::function<void(TvynHTTP2_Frame& sender, TvynHTTP2_StreamResponse& stream)>;
using TvynHTTP2ReadResponseFragmentEvent =
    std::function<void(TvynHTTP2_Frame& sender, TvynHTTP2_StreamResponse& stream, std::span<const std::uint8_t> bytes)>;
using TvynHTTP2ReadCreatePostStreamEvent =
    std::function<void(TvynHTTP2_Frame& sender, const std::vector<std::string>& headers, TvynMemoryStream*& stream)>;
using TvynHTTP2ReadDonePostStreamEvent =
    std::function<void(TvynHTTP2_Frame& sender, const std::vector<std::string>& headers, TvynMemoryStream* stream)>;

// The last frame header read, for the header-block sequence rules.
struct TvynHTTP2_Frame_Record {
    Th2FrameType FrameType = h2ftUNKNOWN;
    std::uint32_t StreamIdentifier = 0;
    bool EndHeaders = true;
};

class TvynHTTP2_Frame {
public:
    explicit TvynHTTP2_Frame(Th2FrameRole frameRole = h2frClientRead);
    TvynHTTP2_Frame(const TvynHTTP2_Frame&) = delete;
    TvynHTTP2_Frame& operator=(const TvynHTTP2_Frame&) = delete;

    Th2FrameRole FrameRole() const { return FFrameRole; }
    void SetFrameRole(Th2FrameRole frameRole);

    // The frame being read; for WriteBytes, the type of persistent frame to write.
    Th2FrameType FrameType = h2ftUNKNOWN;
    std::size_t FrameLength = 0;
    std::uint32_t StreamIdentifier = 0;
    Th2FragmentedData FragmentedData = h2fdOnlyBuffer;
    // What this side announced: SETTINGS_MAX_FRAME_SIZE, SETTINGS_MAX_CONCURRENT_STREAMS
    // (2147483647: no limit) and SETTINGS_INITIAL_WINDOW_SIZE (every stream's receive window).
    std::uint32_t MaxFrameSize = 16384;
    std::uint32_t MaxConcurrentStreams = 2147483647;
    std::int64_t InitialWindowSize = h2DefaultWindowSize;
    // Bounds on what a peer can make this side hold: DATA buffered for the owner, over all
    // streams, and stream records kept. A header block is bounded by HPACK().MaxHeaderListSize.
    std::size_t MaxBufferedData = 64u << 20;
    std::size_t MaxStreamRecords = 10000;

    TvynHTTP2ReadState ReadState() const { return FReadState; }
    // Receive window the peer still has on the connection.
    std::int64_t ReadWindowSize() const { return FReadWindow; }
    std::size_t BufferedData() const { return FBufferedData; }

    TvynHTTP2WriteBytesEvent OnWriteBytes;
    TvynHTTP2ReadFrameDataEvent OnReadFrameData;
    TvynHTTP2ReadFrameEvent<TvynHTTP2_Frame_Headers> OnReadFrameHeaders;
    TvynHTTP2ReadFrameEvent<TvynHTTP2_Frame_Priority> OnReadFramePriority;
    TvynHTTP2ReadFrameEvent<TvynHTTP2_Frame_RSTStream> OnReadFrameRSTStream;
    TvynHTTP2ReadFrameEvent<TvynHTTP2_Frame_Settings> OnReadFrameSettings;
    TvynHTTP2ReadFrameEvent<TvynHTTP2_Frame_PushPromise> OnReadFramePushPromise;
    TvynHTTP2ReadFrameEvent<TvynHTTP2_Frame_Ping> OnReadFramePing;
    TvynHTTP2ReadFrameEvent<TvynHTTP2_Frame_GoAway> OnReadFrameGoAway;
    TvynHTTP2ReadFrameEvent<TvynHTTP2_Frame_WindowUpdate> OnReadFrameWindowUpdate;
    TvynHTTP2ReadFrameEvent<TvynHTTP2_Frame_Continuation> OnReadFrameContinuation;
    TvynHTTP2ReadResponseEvent OnReadStreamResponse;
    TvynHTTP2ReadResponseFragmentEvent OnReadStreamResponseFragment;
    TvynHTTP2ReadCreatePostStreamEvent OnReadCreatePostStream;
    TvynHTTP2ReadDonePostStreamEvent OnReadDonePostStream;

    TvynHTTP2_HPACK& HPACK() { return FHPACK; }
    TvynHTTP2_StreamIdentifierCounter& StreamIdentifierCounter() { return FCounter; }
    const TvynHTTP2_StreamResponses& StreamResponses() const { return FStreams; }
    const TvynHTTP2_Read_Stream_Frames& ReadStreamFrames() const { return FReadStreamFrames; }
    const TvynHTTP2_Write_Data_Frames& WriteDataFrames() const { return FWriteData; }

    TvynHTTP2_Frame_Data& Frame_Data() { return FFrameData; }
    TvynHTTP2_Frame_Headers& Frame_Headers() { return FFrameHeaders; }
    TvynHTTP2_Frame_Priority& Frame_Priority() { return FFramePriority; }
    TvynHTTP2_Frame_RSTStream& Frame_RSTStream() { return FFrameRSTStream; }
    TvynHTTP2_Frame_Settings& Frame_Settings() { return FFrameSettings; }
    TvynHTTP2_Frame_PushPromise& Frame_PushPromise() { return FFramePushPromise; }
    TvynHTTP2_Frame_Ping& Frame_Ping() { return FFramePing; }
    TvynHTTP2_Frame_GoAway& Frame_GoAway() { return FFrameGoAway; }
    TvynHTTP2_Frame_WindowUpdate& Frame_WindowUpdate() { return FFrameWindowUpdate; }
    TvynHTTP2_Frame_Continuation& Frame_Continuation() { return FFrameContinuation; }

    // Appends to the read buffer and processes every whole frame it holds.
    void ReadBytes(std::span<const std::uint8_t> bytes);
    // Writes the persistent frame of FrameType (HEADERS, RST_STREAM, PING or GOAWAY).
    std::size_t WriteBytes();

    // The record of a stream this side opens, created open with a copy of its request.
    std::shared_ptr<TvynHTTP2_StreamResponse> AddStreamRequest(std::uint32_t streamIdentifier,
                                                               const TvynHTTP2_Frame_Headers& request);
    std::shared_ptr<TvynHTTP2_StreamResponse> GetStreamResponse(std::uint32_t streamIdentifier) const {
        return FStreams.Find(streamIdentifier);
    }
    // Forgets a finished stream: its record and what was buffered for it.
    void DeleteStreamRequest(std::uint32_t streamIdentifier);
    void DeleteReadStreamFrameById(const TvynHTTP2_Read_Stream_Key& key);
    // One stream this side has closed: DATA or HEADERS on it are refused.
    void AddClosedStream(std::uint32_t streamIdentifier) { FClosedStream = streamIdentifier; }
    bool IsClosedStream(std::uint32_t streamIdentifier) const {
        return streamIdentifier != 0 && streamIdentifier == FClosedStream;
    }

    // Send flow control: the peer's SETTINGS_INITIAL_WINDOW_SIZE and its WINDOW_UPDATE frames.
    void SetWriteDataFramesInitialWindowSize(std::uint32_t value) { FWriteData.SetInitialWindowSize(value); }
    void SetWriteDataFramesWindowSize(std::uint32_t streamIdentifier, std::uint32_t increment) {
        FWriteData.IncreaseWindow(streamIdentifier, increment);
    }

private:
    void WireFrame(TvynHTTP2_Frame_Base& frame);
    void Emitted(TvynHTTP2_Frame_Base& sender, std::span<const std::uint8_t> bytes);
    void QueueData(const TvynHTTP2_Frame_Data& frame);

    void ProcessBuffer();
    void ReadHeader(std::span<const std::uint8_t> header);
    void CheckStreamIdentifier();
    void CheckHeaderBlockSequence();
    void ReadPayload(std::span<const std::uint8_t> payload);
    void MarkReset(std::uint32_t streamIdentifier);

    void ReadData(std::span<const std::uint8_t> payload);
    void ReadHeaders(std::span<const std::uint8_t> payload);
    void ReadPushPromise(std::span<const std::uint8_t> payload);
    void ReadContinuation(std::span<const std::uint8_t> payload);
    void ReadWindowUpdate(std::span<const std::uint8_t> payload);
    template <class TFrame>
    void ReadControl(TFrame& frame, std::span<const std::uint8_t> payload, bool entersRecord,
                     const TvynHTTP2ReadFrameEvent<TFrame>& event);

    void StartHeaderBlock(std::shared_ptr<TvynHTTP2_Frame_HPACK_Base> frame, std::span<const std::uint8_t> fragment);
    void AppendHeaderBlock(std::span<const std::uint8_t> fragment);
    void CompleteHeaderBlock();
    void CompleteHeaders(const std::shared_ptr<TvynHTTP2_Frame_Headers>& headers);
    void CompletePushPromise(const std::shared_ptr<TvynHTTP2_Frame_PushPromise>& promise);
    void ValidateHeaders(const std::vector<std::string>& lines, bool trailers) const;
    void ResponseComplete(TvynHTTP2_StreamResponse& stream);

    std::shared_ptr<TvynHTTP2_StreamResponse> EnterRecord(std::uint32_t streamIdentifier, Th2FrameType type,
                                                          bool endStream);
    std::shared_ptr<TvynHTTP2_StreamResponse> NewRecord(std::uint32_t streamIdentifier);
    void CheckParity(std::uint32_t streamIdentifier, const TvynHTTP2_StreamResponse& stream,
                     bool ownPushAllowed = false) const;
    bool SeenBefore(std::uint32_t streamIdentifier) const { return streamIdentifier <= FHighestStream[streamIdentifier % 2]; }
    void CheckConcurrentStreams() const;

    void ConsumeConnectionWindow(std::size_t length);
    void ConsumeStreamWindow(TvynHTTP2_StreamResponse& stream, std::size_t length, bool endStream);
    void SendWindowUpdate(std::uint32_t streamIdentifier, std::int64_t increment);

    Th2FrameRole FFrameRole;
    TvynHTTP2_HPACK FHPACK;
    TvynHTTP2_StreamIdentifierCounter FCounter;
    TvynHTTP2_StreamResponses FStreams;
    TvynHTTP2_Read_Stream_Frames FReadStreamFrames;
    TvynHTTP2_Write_Data_Frames FWriteData;

    TvynHTTP2_Frame_Data FFrameData;
    TvynHTTP2_Frame_Headers FFrameHeaders;
    TvynHTTP2_Frame_Priority FFramePriority;
    TvynHTTP2_Frame_RSTStream FFrameRSTStream;
    TvynHTTP2_Frame_Settings FFrameSettings;
    TvynHTTP2_Frame_PushPromise FFramePushPromise;
    TvynHTTP2_Frame_Ping FFramePing;
    TvynHTTP2_Frame_GoAway FFrameGoAway;
    TvynHTTP2_Frame_WindowUpdate FFrameWindowUpdate;
    TvynHTTP2_Frame_Continuation FFrameContinuation;

    TvynHTTP2_Frame_Record FLastRecord;
    // The header block being assembled (RFC 7540 section 6.10), kept here so that the owner
    // freeing its stream meanwhile cannot cut it off from the decoder.
    std::shared_ptr<TvynHTTP2_Frame_HPACK_Base> FBlockFrame;
    std::vector<std::uint8_t> FBlock;
    std::uint32_t FLastStreamReceived = 0;
    // The highest stream identifier seen, per initiator (odd: client, even: server).
    std::array<std::uint32_t, 2> FHighestStream{};
    std::uint32_t FClosedStream = 0;
    std::int64_t FReadWindow = h2DefaultWindowSize;
    std::size_t FBufferedData = 0;

    std::vector<std::uint8_t> FBuffer;
    std::size_t FBufferStart = 0;
    TvynHTTP2ReadState FReadState = h2rsHeader;
    std::uint8_t FFlags = 0;
    bool FReading = false;
};

}  // namespace vyn
