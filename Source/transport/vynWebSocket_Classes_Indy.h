// The connection object: RFC 6455 frame decoding and writing, or raw TCP pass-through, on a
// socket byte stream; close and disconnect; pings and pongs; send queues; subscriptions.
//
// The read path (ReadData) runs on one thread only, the connection's reading thread. Writes
// may come from any thread: each frame is built and written under the connection's main
// lock in one burst, so frames of different writers never interleave.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "foundation/vynBase_Classes.h"
#include "platform/vynPlatform_Socket.h"
#include "transport/vynWebSocket_Types.h"

namespace vyn {

using TvynDateTime = std::chrono::system_clock::time_point;  // the epoch stands for "never"

// The decoding state of one message.
struct TvynWSMsg {
    int State = 0;  // 0 byte 0, 1 byte 1, 2 extended length, 3 masking key, 4 payload
    TOpcode OpCode = opNone;
    bool Fragmented = false;  // FIN was clear on the last frame
    bool Continuation = false;
    bool ReadMasked = false;
    std::array<std::uint8_t, 4> Mask{};
    int MaskIndex = 0;
    TPayload PayLoad = pa7bits;
    std::uint64_t PayLoadLength = 0;  // declared length, then bytes still missing
    int PLState = 0;
    TBytes ReadBuffer;
    std::unique_ptr<TvynMemoryStream> Stream;

    TvynMemoryStream& EnsureStream();
    void Clear();
};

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
    int ReadBufferSize = 16384;
    // The largest message taken in (all its fragments together); past it the link closes
    // with 1009. The default matches the largest inflated message.
    std::uint64_t MaxMessageSize = 64u << 20;
    int ReadTimeOut = 10;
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
    bool ReadByte(std::uint8_t& b);
    void DecoderStep();
    void RawReadStep();
    void CompleteFrame();
    // Ends the link (1009) when the frame whose length was just read would take its message
    // past MaxMessageSize.
    bool OverMaxMessageSize(TvynWSMsg& msg);
    void DeliverFragment(TvynWSMsg& msg);
    void DeliverMessage(TvynWSMsg& msg);
    void HandlePong(const std::string& text);
    std::string DecodeText(const TvynMemoryStream& stream);
    // Disconnects with a protocol error; true when the caller must stop.
    void Fail(std::string_view message, int closeCode);
    void WriteTextNow(std::string_view text, int aSize, TwsStreaming aStreaming);
    void WriteBinaryNow(std::span<const std::uint8_t> bytes, int aSize, TwsStreaming aStreaming);
    void WriteChunks(std::span<const std::uint8_t> bytes, std::size_t chunk, TOpcode first, std::uint8_t rsv = 0);
    // Compresses a whole message and writes it in frames of `chunk` bytes (0: one frame).
    void WriteCompressed(std::span<const std::uint8_t> bytes, std::size_t chunk, TOpcode op);
    void PingNow(std::string_view text);
    void RawWrite(std::span<const std::uint8_t> bytes);
    void WriteFrameBytes(std::span<const std::uint8_t> frame);
    std::array<std::uint8_t, 4> NewMaskingKey();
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
    void SocketWrite(std::span<const std::uint8_t> bytes);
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

    TvynWSMsg FDataMsg, FControlMsg;
    TvynWSMsg* FCurrent = nullptr;
    TvynThreadListQueuePings FPings;
    TBytes FEndOfFrame;
    TBytes FReadScratch;
    TBytes FFrame;                             // the frame being written, reused under FLock
    std::array<std::uint8_t, 256> FKeyPool{};  // random bytes for masking keys, under FLock
    std::size_t FKeyPoolUsed = 256;

    std::mutex FQueueMutex;
    std::array<std::deque<QueuedWrite>, 3> FQueues;
    std::mutex FCompressMutex;
    std::atomic<std::size_t> FUnwritten{0};
    // While FlushSendQueues runs, frames written on its thread gather in FBatch.
    std::atomic<std::thread::id> FBatchThread{};
    TBytes FBatch;

    TvynStringList FSubscriptions;
    std::map<std::string, std::shared_ptr<void>> FProtocolObjects;
};

namespace detail {
// XORs `n` bytes with the 4-byte key, eight bytes at a time.
void MaskBytes(std::uint8_t* data, std::size_t n, const std::array<std::uint8_t, 4>& key);
// RFC 3629 UTF-8, except that a single F4 as the very last byte is accepted.
bool ValidUtf8Message(std::string_view text);
// True for close codes a peer may send: 1000-1003, 1007-1011, 3000-4999.
bool ValidCloseCode(int code);
}  // namespace detail

}  // namespace vyn
