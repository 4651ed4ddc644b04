// The connection object: RFC 6455 frame decoding and writing, or raw TCP pass-through, on a
// socket byte stream; close and disconnect; pings and pongs; send queues; subscriptions.
//
// The read path (ReadData) runs on one thread only, the connection's reading thread. Writes
// may come from any thread: each frame is built under the connection's main lock and appended
// whole to the send buffer, which one writer at a time hands to the socket without any lock
// held, so frames never interleave and no thread waits on a lock for a blocked socket.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "foundation/vynBase_Classes.h"
#include "platform/vynPlatform_Socket.h"
#include "transport/vynWebSocket_Frames.h"
#include "transport/vynWebSocket_Types.h"

namespace vyn {

using TvynDateTime = std::chrono::system_clock::time_point;  // the epoch stands for "never"

struct TvynPing {
    std::string Text;
    TvynDateTime Date;
};

// Pings sent and not yet answered.
class TvynThreadListQueuePings {
public:
    void Add(TvynPing ping);
    // Removes the first ping with this text; returns whether the queue was empty and whether
    // an entry matched.
    std::pair<bool, bool> Match(const std::string& text);
    std::size_t Count() const;
    void Clear();

private:
    mutable std::mutex FMutex;
    std::deque<TvynPing> FPings;
};

class TvynWSConnection : public std::enable_shared_from_this<TvynWSConnection> {
public:
    TvynWSConnection();
    virtual ~TvynWSConnection();
    TvynWSConnection(const TvynWSConnection&) = delete;
    TvynWSConnection& operator=(const TvynWSConnection&) = delete;

    // ---- identity and socket ----------------------------------------------------------------
    std::string Guid();
    void AttachSocket(std::shared_ptr<TvynSocketIO> socket);
    std::shared_ptr<TvynSocketIO> Socket() const;
    bool Active() const;
    std::string IP();
    int Port();
    std::string LocalIP();
    int LocalPort();
    TwsIPVersion IPVersion();

    // ---- settings (set before the connection is shared) -------------------------------------
    TwsTransport Transport = trpUndefined;
    TwsSpecification Specification = spRFC6455;
    bool Masked = false;  // mask written frames (a client does)
    bool ValidateUTF8 = false;
    bool RaiseDisconnectExceptions = true;
    bool CleanDisconnect = true;
    TwsFragmentedMessages FragmentedMessages = frgOnlyBuffer;
    TtcpEOFScanBuffer TCPEndOfFrameScanBuffer = eofScanNone;
    TvynWSQueueOptions QueueOptions;
    // The largest message taken in (all its fragments together); past it the link closes
    // with 1009. The default matches the largest inflated message.
    std::uint64_t MaxMessageSize = 64u << 20;
    int ReadTimeOut = 10;
    // Bytes of frames that may wait for the socket. A writer that finds the buffer full waits
    // for room up to WriteTimeOut ms, then fails ("Error writing message Send timed out ...");
    // a frame larger than the limit waits for an empty buffer. The send queues (QueueOptions)
    // hold as many bytes: a message that would pass that waits for room as long, then fails
    // ("... Send queue full ..."); on the reading thread, which empties them, it fails at once.
    std::size_t SendBufferLimit = 16u << 20;
    int WriteTimeOut = 30000;
    std::string Protocol;
    std::string URL;
    std::unique_ptr<TvynWSFrameExtensions> Extensions;  // null: none negotiated
    bool NotifyConnection = true;
    bool NotifyDisconnection = true;
    bool Internal = false;
    std::shared_ptr<void> Data;  // free slot for the application

    void AddTCPEndOfFrame(std::span<const std::uint8_t> bytes);
    void ClearTCPEndOfFrame();

    // ---- state --------------------------------------------------------------------------------
    bool Enabled() const { return FEnabled.load(); }
    void SetEnabled(bool enabled) { FEnabled.store(enabled); }
    bool Disconnected() const { return FDisconnected.load(); }
    // The first true frees everything still queued.
    void SetDisconnected(bool value);
    std::atomic<bool> MustDisconnect{false};
    std::atomic<bool> Freed{false};
    std::atomic<std::int64_t> RecBytes{0};
    std::atomic<std::int64_t> SendBytes{0};
    int CloseCode() const { return FCloseCode.load(); }
    std::string CloseReason() const;
    std::string Pong() const;
    std::string MsgReceived() const;
    void SetMsgReceived(std::string text);
    TvynDateTime LastPing() const;
    TvynDateTime FirstPing() const;
    TvynDateTime LastPong() const;
    std::size_t PendingPings() const { return FPings.Count(); }
    // The link answered: the next unanswered ping starts a new wait.
    void ResetFirstPing();

    // What the error and exception paths report (set by the component).
    std::string MsgError, MsgException;
    std::exception_ptr RawException;
    TvynMemoryStream MsgBinaryReceived;
    TvynStringList HeadersResponse;

    // ---- events raised by the read path ---------------------------------------------------------
    std::function<void(TvynWSConnection&, const std::string& text)> OnMessage;
    std::function<void(TvynWSConnection&, TvynMemoryStream& data)> OnBinary;
    std::function<void(TvynWSConnection&, TvynMemoryStream& data, TOpcode opCode, bool continuation)>
        OnFragmented;
    // Each frame written, with its payload unmasked (the traffic log's "[opcode] payload" lines).
    // While set, the masked bytes themselves are kept out of the socket's traffic log.
    std::function<void(TOpcode opCode, std::span<const std::uint8_t> payload)> OnFrameWritten;
    std::function<void(TvynWSConnection&, const std::string& channel)> OnSubscription;
    std::function<void(TvynWSConnection&, const std::string& channel)> OnUnSubscription;

    // ---- reading ----------------------------------------------------------------------------------
    // The read loop: decodes what the socket has buffered, lingering ReadTimeOut ms for more.
    // @throws TvynWSException with the protocol error's text after disconnecting with its code
    //         (when RaiseDisconnectExceptions is set).
    void ReadData();

    // ---- writing ----------------------------------------------------------------------------------
    // Text and binary writes are dropped while the connection is not enabled.
    // @throws TvynWSException "Error writing message %s." on a socket failure.
    void WriteData(std::string_view text, int aSize = 0, TwsStreaming aStreaming = stmNone);
    void WriteData(TvynMemoryStream& stream, int aSize = 0, TwsStreaming aStreaming = stmNone);
    // As above; a queued message takes the stream's bytes instead of a copy.
    void WriteData(TvynMemoryStream&& stream, int aSize = 0, TwsStreaming aStreaming = stmNone);
    void Ping(std::string_view text);
    // Pings and waits up to `timeOutMs` for the matching pong. Not on the reading thread.
    bool Ping(std::string_view text, int timeOutMs);
    // Writes the text and waits up to `timeOutMs` for the next text message. Not on the reading thread.
    std::string WriteAndWaitData(std::string_view text, int timeOutMs);
    // Sends the data queued by the send-queue levels (the reading thread's per-pass hook),
    // coalesced into few socket writes.
    void FlushSendQueues();
    // Queued writes not yet handed to the socket.
    std::size_t QueuedWrites() const { return FUnwritten.load(); }

    void WriteTextFrame(std::string_view text, TOpcode opCode, bool notFinal);
    void WriteStreamFrame(std::span<const std::uint8_t> payload, TOpcode opCode, bool notFinal,
                          std::uint8_t rsv = 0);

    // ---- closing ----------------------------------------------------------------------------------
    void Close(int closeCode = 1000);
    void Disconnect(int closeCode = 1000);
    void SendCloseFrame(int closeCode);
    // Runs once: sends a close frame (CleanDisconnect), closes the socket, then raises
    // TvynWSException with `message` when one is given and RaiseDisconnectExceptions is set.
    void DisconnectWithCode(std::string_view message, int closeCode);
    void DisconnectPeer(bool callOnDisconnectIfClosed);
    void ForceDisconnect();

    // ---- subscriptions and protocol-owned objects ---------------------------------------------
    void DoSubscribe(std::string_view channels);
    void DoUnSubscribe(std::string_view channels);
    bool Subscribed(std::string_view channel);
    std::string LastSubscription() const;
    std::string LastUnSubscription() const;

    template <class T>
    std::shared_ptr<T> ProtocolObject(const std::string& key) {
        std::lock_guard lock(FIndexedLocks[1]);
        auto it = FProtocolObjects.find(key);
        return it == FProtocolObjects.end() ? nullptr : std::static_pointer_cast<T>(it->second);
    }
    void SetProtocolObject(const std::string& key, std::shared_ptr<void> object);

    // ---- locks --------------------------------------------------------------------------------
    void EnterCS() { FLock.Acquire(); }
    void LeaveCS() { FLock.Release(); }
    void EnterCS(int index) { FIndexedLocks.at(static_cast<std::size_t>(index)).Acquire(); }
    void LeaveCS(int index) { FIndexedLocks.at(static_cast<std::size_t>(index)).Release(); }
    bool CanFree() const { return FLock.CanFree(); }
    TvynCriticalSection& Lock() { return FLock; }

protected:
    // The opening handshake reader, run while the connection is not yet enabled.
    virtual void ReadHandshake() {}
    // Called once, before the first disconnect with a code.
    virtual void BeforeDisconnect() {}

private:
    struct QueuedWrite {
        TOpcode OpCode;
        std::string Text;
        TvynMemoryStream Stream;
        int Size;
        TwsStreaming Streaming;
    };

    std::size_t ReadBytes(std::uint8_t* out, std::size_t max);
    // Reads what the socket has and runs it through the frame decoder.
    void DecodeStep();
    // Reads a large payload under way from the socket into its message; false when not.
    bool ReadPayloadInPlace();
    void OnDecoded(const TvynWSFrameDecoder::TResult& result);
    void RawReadStep();
    void CompleteFrame();
    void DeliverFragment(TOpcode op, bool more);
    void DeliverMessage(TOpcode op);
    void DeliverControl(TOpcode op);
    void HandlePong(const std::string& text);
    std::string DecodeText(const TvynMemoryStream& stream);
    std::string DecodeText(std::string_view raw);
    // Disconnects with a protocol error; true when the caller must stop.
    void Fail(std::string_view message, int closeCode);
    void WriteTextNow(std::string_view text, int aSize, TwsStreaming aStreaming);
    void WriteBinaryNow(std::span<const std::uint8_t> bytes, int aSize, TwsStreaming aStreaming);
    // Builds the frame and appends it to the send buffer (see Drain); `waitForRoom` is false for
    // a close frame, which goes out whatever is queued. With `claim`, a thread that finds no
    // writer at work becomes the writer in the same step (true), to call WriteClaimed once its
    // locks are released.
    bool AppendFrame(std::span<const std::uint8_t> payload, TOpcode opCode, bool notFinal, std::uint8_t rsv,
                     bool waitForRoom = true, bool claim = false);
    void WriteChunks(std::span<const std::uint8_t> bytes, std::size_t chunk, TOpcode first, std::uint8_t rsv = 0);
    // Compresses a whole message and writes it in frames of `chunk` bytes (0: one frame).
    void WriteCompressed(std::span<const std::uint8_t> bytes, std::size_t chunk, TOpcode op);
    void PingNow(std::string_view text);
    void RawWrite(std::span<const std::uint8_t> bytes);
    void WaitForRoom(std::size_t bytes);
    void AppendBytes(std::span<const std::uint8_t> bytes);
    // Hands the send buffer to the socket unless another thread is at it (that one takes the
    // new bytes too, in order). With `timeoutMs` above 0 the write gives up after it, and a
    // writer at work is waited for as long.
    void Drain(int timeoutMs = 0);
    // Under FSendMutex: makes this thread the writer and moves the send buffer to FWriteBuffer,
    // unless a writer is at work, the buffer is empty or this is the batching thread.
    bool ClaimSendBuffer();
    void AddSendHeld(std::size_t bytes);
    // As the writer: writes FWriteBuffer, then what was appended meanwhile, then gives the role up.
    void WriteClaimed(int timeoutMs);
    std::deque<QueuedWrite>& QueueFor(TwsQueueMsgLevels level);
    // A copy of a field guarded by FStateMutex.
    template <class T>
    T Guarded(const T& field) const {
        std::lock_guard lock(FStateMutex);
        return field;
    }
    void FreeQueued();
    void Enqueue(TwsQueueMsgLevels level, QueuedWrite item);
    // Hands the frames collected by FlushSendQueues to the socket in one write.
    void WriteBatch();
    void SocketWrite(std::span<const std::uint8_t> bytes, int timeoutMs);
    // The socket as the writer at work sees it, refreshed only when AttachSocket changed it.
    TvynSocketIO* WriterSocket();
    void DeliverRaw(TvynMemoryStream& stream);

    mutable TvynCriticalSection FLock;
    mutable std::array<TvynCriticalSection, 6> FIndexedLocks;
    mutable std::mutex FStateMutex;  // guards the texts and times below
    std::shared_ptr<TvynSocketIO> FSocket;
    std::string FGuid;
    std::atomic<bool> FEnabled{false};
    std::atomic<bool> FDisconnected{false};
    std::atomic<bool> FDisconnectLatch{false};
    std::atomic<bool> FBeforeDisconnectDone{false};
    std::atomic<int> FCloseCode{0};
    std::string FCloseReason, FPong, FMsgReceived, FLastSubscription, FLastUnSubscription;
    TvynDateTime FLastPing{}, FFirstPing{}, FLastPong{};
    bool FAddressRead = false;
    std::string FIP, FLocalIP;
    int FPort = 0, FLocalPort = 0;
    bool FIPv6 = false;

    TvynWSFrameDecoder FDecoder;
    TBytes FIn;               // bytes read from the socket for the decoder
    std::size_t FInPos = 0;   // where the decoder goes on in FIn
    bool FLargeFrames = false;  // the last frame's payload was read straight into its message
    TvynMemoryStream FMessage;  // the data message being put together (raw TCP: the unit)
    TBytes FControl;          // the control frame's payload
    TvynThreadListQueuePings FPings;
    std::condition_variable FPongArrived, FMessageArrived;  // with FStateMutex
    TBytes FEndOfFrame;
    TBytes FReadScratch;
    TBytes FRawPending;       // raw TCP bytes not yet ended by a marker
    TvynWSFrameWriter FWriter;  // under FSendMutex

    std::mutex FQueueMutex;
    std::array<std::deque<QueuedWrite>, 3> FQueues;
    std::size_t FQueuedBytes = 0;             // under FQueueMutex, all queues
    std::array<std::size_t, 3> FLevelBytes{};  // under FQueueMutex, per queue
    std::condition_variable FQueueRoom;
    std::atomic<std::thread::id> FReaderThread{};  // the thread that reads and empties the queues
    std::mutex FCompressMutex;
    std::atomic<std::size_t> FUnwritten{0};
    // While FlushSendQueues runs, frames written on its thread gather in the send buffer and
    // leave in writes of about kBatchBytes.
    std::atomic<std::thread::id> FBatchThread{};
    std::mutex FSendMutex;
    std::condition_variable FSendChanged;
    TBytes FSendBuffer;         // frames waiting for the socket
    TBytes FWriteBuffer;        // what the writer at work writes; only the writer touches it
    bool FWriterActive = false;
    int FSendWaiters = 0;                   // threads waiting on FSendChanged
    // Bytes appended and not yet written (changed under FSendMutex, read without it).
    std::atomic<std::size_t> FSendHeld{0};
    std::atomic<unsigned> FSocketGeneration{0};  // counts AttachSocket calls
    std::shared_ptr<TvynSocketIO> FWriterSocket;  // the writer's copy of FSocket
    unsigned FWriterSocketGeneration = ~0u;
    std::atomic<bool> FSentLoggingOff{false};

    TvynStringList FSubscriptions;
    std::map<std::string, std::shared_ptr<void>> FProtocolObjects;
};

namespace detail {
// RFC 3629 UTF-8, except that a single F4 as the very last byte is accepted.
bool ValidUtf8Message(std::string_view text);
// True for close codes a peer may send: 1000-1003, 1007-1011, 3000-4999.
bool ValidCloseCode(int code);
}  // namespace detail

}  // namespace vyn
