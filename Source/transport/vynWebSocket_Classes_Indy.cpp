/*
 * Runs one WebSocket connection, or a raw TCP one when Transport is trpTCP. Reading pulls socket
 * input into a frame decoder and turns the decoded frames into message, binary, fragment, pong and
 * close handling. Writing frames each payload into a shared send buffer; one thread at a time
 * holds the writer role, writes with no lock held and picks up what others appended meanwhile.
 * Writes may instead go to per-level queues, which the reading thread empties in FlushSendQueues.
 * FStateMutex guards addresses, close reason, pong and received text, FSendMutex the send buffer
 * and writer role, and FQueueMutex the queues.
 */
#include "transport/vynWebSocket_Classes_Indy.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <limits>
#include <thread>
#include <utility>

#include "foundation/vynBase_Helpers.h"

namespace vyn {

// ---- helpers --------------------------------------------------------------------------------

namespace detail {

// Accepts fully valid UTF-8, and also text that is valid except for a single last byte of 0xF4.
bool ValidUtf8Message(std::string_view text) {
    if (IsValidUtf8(text)) return true;
    return !text.empty() && static_cast<unsigned char>(text.back()) == 0xF4 &&
           IsValidUtf8(text.substr(0, text.size() - 1));
}

// Allowed close codes: 1000 to 1003, 1007 to 1011 and 3000 to 4999. For example, 1005 and 2000 are
// rejected.
bool ValidCloseCode(int code) {
    return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1011) || (code >= 3000 && code <= 4999);
}

}  // namespace detail

namespace {

// Queued frames are handed to the socket in writes of about this size.
constexpr std::size_t kBatchBytes = 64 * 1024;
// The decoder is fed from reads of up to this size; a payload of at least kDirectPayload bytes
// is read straight into its message.
constexpr std::size_t kReadChunk = 64 * 1024;
constexpr std::size_t kDirectPayload = 4096;
// The longest frame header: 2 fixed bytes, 8 extended length bytes and a 4-byte mask key.
// AppendFrame adds the same 14 to a payload when it waits for room.
constexpr std::size_t kMaxHeader = 14;
// How long a close frame may take to leave, with what is queued before it.
constexpr int kCloseWriteTimeoutMs = 2000;

// Views the characters of the text as bytes, without copying.
std::span<const std::uint8_t> AsBytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

// ---- message and ping queue -----------------------------------------------------------------

void TvynThreadListQueuePings::Add(TvynPing ping) {
    std::lock_guard lock(FMutex);
    FPings.push_back(std::move(ping));
}

// Returns {no ping outstanding, a ping with this text was outstanding}. A match removes only that
// one ping, so pings sent with the same text are matched one pong each.
std::pair<bool, bool> TvynThreadListQueuePings::Match(const std::string& text) {
    std::lock_guard lock(FMutex);
    if (FPings.empty()) return {true, false};
    auto it = std::find_if(FPings.begin(), FPings.end(), [&](const TvynPing& p) { return p.Text == text; });
    if (it == FPings.end()) return {false, false};
    FPings.erase(it);
    return {false, true};
}

std::size_t TvynThreadListQueuePings::Count() const {
    std::lock_guard lock(FMutex);
    return FPings.size();
}

void TvynThreadListQueuePings::Clear() {
    std::lock_guard lock(FMutex);
    FPings.clear();
}

// ---- identity, socket, state ----------------------------------------------------------------

TvynWSConnection::TvynWSConnection() = default;

TvynWSConnection::~TvynWSConnection() = default;

// Made on first use and kept for the life of the connection.
std::string TvynWSConnection::Guid() {
    std::lock_guard lock(FStateMutex);
    if (FGuid.empty()) FGuid = NewHexId();
    return FGuid;
}

// Bumping the generation makes WriterSocket fetch the new socket on its next write, and clearing
// FAddressRead makes IPVersion read the new socket's addresses.
void TvynWSConnection::AttachSocket(std::shared_ptr<TvynSocketIO> socket) {
    std::lock_guard lock(FStateMutex);
    FSocket = std::move(socket);
    FAddressRead = false;
    FSocketGeneration.fetch_add(1, std::memory_order_release);
}

std::shared_ptr<TvynSocketIO> TvynWSConnection::Socket() const {
    std::lock_guard lock(FStateMutex);
    return FSocket;
}

bool TvynWSConnection::Active() const {
    auto socket = Socket();
    return socket && socket->Connected();
}

// IP, Port, LocalIP and LocalPort all read the values that IPVersion caches.
std::string TvynWSConnection::IP() {
    IPVersion();  // reads and caches the addresses
    return Guarded(FIP);
}

int TvynWSConnection::Port() {
    IPVersion();  // reads and caches the addresses
    return Guarded(FPort);
}

std::string TvynWSConnection::LocalIP() {
    IPVersion();  // reads and caches the addresses
    return Guarded(FLocalIP);
}

int TvynWSConnection::LocalPort() {
    IPVersion();  // reads and caches the addresses
    return Guarded(FLocalPort);
}

TwsIPVersion TvynWSConnection::IPVersion() {
    std::lock_guard lock(FStateMutex);
    // Reads happen at most once per attached socket. A socket that throws while being read still
    // counts as read, so the read is not tried again.
    if (!FAddressRead && FSocket) {
        // Read once and cached; a socket that cannot tell gives empty texts and zeros.
        try {
            FIP = FSocket->PeerIP();
            FPort = FSocket->PeerPort();
            FLocalIP = FSocket->LocalIP();
            FLocalPort = FSocket->LocalPort();
            FIPv6 = FSocket->IsIPv6();
        } catch (const std::exception&) {}
        FAddressRead = true;
    }
    return FIPv6 ? ipV6 : ipV4;
}

void TvynWSConnection::AddTCPEndOfFrame(std::span<const std::uint8_t> bytes) {
    FEndOfFrame.insert(FEndOfFrame.end(), bytes.begin(), bytes.end());
}

void TvynWSConnection::ClearTCPEndOfFrame() { FEndOfFrame.clear(); }

// Only the first change to true drops queued writes and wakes waiters. Taking each mutex before
// notifying keeps a waiter from missing the wake-up between testing its condition and starting to
// wait.
void TvynWSConnection::SetDisconnected(bool value) {
    if (value && !FDisconnected.exchange(true)) {
        FreeQueued();
        {
            std::lock_guard lock(FSendMutex);  // writers waiting for room give up
            FSendChanged.notify_all();
        }
        std::lock_guard lock(FStateMutex);  // and so do those waiting for an answer
        FPongArrived.notify_all();
        FMessageArrived.notify_all();
    } else if (!value) {
        FDisconnected.store(false);
    }
}

std::string TvynWSConnection::CloseReason() const { return Guarded(FCloseReason); }

std::string TvynWSConnection::Pong() const { return Guarded(FPong); }

std::string TvynWSConnection::MsgReceived() const { return Guarded(FMsgReceived); }

// Wakes WriteAndWaitData, which waits for a non-empty text.
void TvynWSConnection::SetMsgReceived(std::string text) {
    std::lock_guard lock(FStateMutex);
    FMsgReceived = std::move(text);
    FMessageArrived.notify_all();
}

TvynDateTime TvynWSConnection::LastPing() const { return Guarded(FLastPing); }

TvynDateTime TvynWSConnection::FirstPing() const { return Guarded(FFirstPing); }

TvynDateTime TvynWSConnection::LastPong() const { return Guarded(FLastPong); }

void TvynWSConnection::ResetFirstPing() {
    std::lock_guard lock(FStateMutex);
    FFirstPing = {};
}

// ---- reading --------------------------------------------------------------------------------

std::size_t TvynWSConnection::ReadBytes(std::uint8_t* out, std::size_t max) {
    // RecBytes counts every byte taken from the socket; DecodeStep and ReadPayloadInPlace add
    // their own reads to it as well.
    auto socket = Socket();
    if (!socket || max == 0) return 0;
    const std::size_t got = socket->ReadInput(out, max);
    RecBytes += static_cast<std::int64_t>(got);
    return got;
}

void TvynWSConnection::ReadData() {
    // Enqueue compares against this thread, so a handler that queues from the reading thread fails
    // at once instead of waiting on itself.
    FReaderThread = std::this_thread::get_id();
    // Until the connection is enabled, input is handled as handshake.
    if (!Enabled()) {
        ReadHandshake();
        return;
    }
    for (;;) {
        auto socket = Socket();
        if (!socket || Disconnected() || MustDisconnect) return;
        // The loop ends once every buffered byte is decoded and the socket holds no more input. It
        // also ends on disconnect or MustDisconnect.
        const bool decoded = FInPos == FIn.size();
        if (decoded && socket->InputBufferSize() == 0) return;
        if (Transport == trpTCP) {
            RawReadStep();
        } else {
            DecodeStep();
        }
        // Nothing is left to decode here, so the socket is asked to check its source, with
        // ReadTimeOut, before the next pass tests its input buffer again.
        if (Socket() && !Disconnected() && !MustDisconnect && FInPos == FIn.size() &&
            socket->InputBufferSize() == 0) {
            socket->CheckForDataOnSource(ReadTimeOut);
        }
    }
}

void TvynWSConnection::Fail(std::string_view message, int closeCode) {
    DisconnectWithCode(message, closeCode);
    // Without exceptions the disconnect alone ends the read loop.
}

void TvynWSConnection::DecodeStep() {
    // Applied on every step, so changes to Extensions or MaxMessageSize take effect from the next
    // read.
    FDecoder.ExtensionNegotiated = Extensions != nullptr;
    FDecoder.MaxMessageSize = MaxMessageSize;
    // FIn is refilled only after it is fully consumed, and only when no large payload could be
    // read in place instead.
    if (FInPos == FIn.size() && !ReadPayloadInPlace()) {
        auto socket = Socket();
        if (!socket) return;
        // After a large frame, only as much as a header: its payload, if large too, is then
        // read straight into its message.
        FIn.clear();
        FInPos = 0;
        const std::size_t got = socket->ReadInputAppend(FIn, FLargeFrames ? kMaxHeader : kReadChunk);
        RecBytes += static_cast<std::int64_t>(got);
    }
    for (;;) {
        // Feeds what is left of FIn until the decoder needs more bytes. Each result is handled at
        // once, so a disconnect stops decoding part-way through the buffer.
        const auto r = FDecoder.Feed({FIn.data() + FInPos, FIn.size() - FInPos});
        FInPos += r.Consumed;
        if (r.Event == TvynWSFrameDecoder::TEvent::NeedMore) return;
        // Decides the size of the next read: a frame of kDirectPayload bytes or more limits the
        // next refill to kMaxHeader bytes.
        if (r.Event == TvynWSFrameDecoder::TEvent::FrameStart)
            FLargeFrames = FDecoder.Frame().Length >= kDirectPayload;
        OnDecoded(r);
        if (Disconnected() || MustDisconnect) return;
    }
}

bool TvynWSConnection::ReadPayloadInPlace() {
    // A large data payload goes from the socket straight into its message: one copy less.
    const auto& frame = FDecoder.Frame();
    // Only a data frame in its payload state with at least kDirectPayload bytes left qualifies.
    // Control payloads and short remainders go through FIn.
    if (FDecoder.State() != TvynWSFrameDecoder::TState::Payload || frame.Control() ||
        FDecoder.PayloadLeft() < kDirectPayload)
        return false;
    auto socket = Socket();
    if (!socket) return false;
    // Clamped so that a 64-bit payload length fits size_t on a platform where size_t is narrower.
    const std::size_t want = static_cast<std::size_t>(
        std::min<std::uint64_t>(FDecoder.PayloadLeft(), std::numeric_limits<std::size_t>::max()));
    // The message's bytes are taken out and the new payload is appended behind what the message
    // already holds. The decoder's result is not passed to OnDecoded, because those bytes already
    // sit in the message.
    TBytes bytes = FMessage.Release();
    const std::size_t had = bytes.size();
    const std::size_t got = socket->ReadInputAppend(bytes, want);
    RecBytes += static_cast<std::int64_t>(got);
    const auto r = FDecoder.Feed({bytes.data() + had, got});  // unmasks in place
    FMessage.Adopt(std::move(bytes));
    // The decoder must take every byte just read; anything else fails the connection with 1011.
    if (r.Consumed != got) Fail("Payload read out of step", 1011);
    return true;
}

void TvynWSConnection::OnDecoded(const TvynWSFrameDecoder::TResult& r) {
    const auto& frame = FDecoder.Frame();
    switch (r.Event) {
    // Every frame clears the last close reason and code. A control frame starts an empty control
    // buffer between fragments of a data message, and the data message itself is kept.
    case TvynWSFrameDecoder::TEvent::FrameStart:
        {
            std::lock_guard lock(FStateMutex);
            FCloseReason.clear();
        }
        FCloseCode = 0;
        if (frame.Control()) {
            FControl.clear();
        } else if (!frame.Continuation) {
            // Only a message's first frame carries the extension's RSV bits and empties the
            // message. Continuations append to it.
            if (Extensions) Extensions->DecodeHeader(static_cast<std::uint8_t>(frame.Rsv));
            FMessage.Clear();
        }
        return;
    case TvynWSFrameDecoder::TEvent::Payload:
        if (frame.Control()) {
            FControl.insert(FControl.end(), r.Payload.begin(), r.Payload.end());
        } else {
            FMessage.Write(r.Payload);
        }
        return;
    // FrameEnd completes the frame; a decoder error fails the connection with the decoder's own
    // text and close code.
    case TvynWSFrameDecoder::TEvent::FrameEnd: return CompleteFrame();
    case TvynWSFrameDecoder::TEvent::Error: return Fail(FDecoder.Error(), FDecoder.ErrorCode());
    case TvynWSFrameDecoder::TEvent::NeedMore: return;
    }
}

void TvynWSConnection::CompleteFrame() {
    const auto& frame = FDecoder.Frame();
    if (frame.Control()) return DeliverControl(frame.OpCode);
    // A fragment of a compressed message is no data on its own: such messages are delivered
    // whole, once inflated, whatever FragmentedMessages says.
    const bool compressed = Extensions && Extensions->MessageCompressed();
    // A non-final frame is announced as a fragment (more = true) unless only whole messages are
    // wanted or the message is compressed.
    if (!frame.Fin) {
        if (FragmentedMessages != frgOnlyBuffer && !compressed) DeliverFragment(frame.OpCode, true);
        return;
    }
    if (compressed) return DeliverMessage(frame.OpCode);
    // Example with frgAll and an uncompressed message of three frames: two fragment events with
    // more = true, then one with more = false, then one message event carrying all three payloads.
    switch (FragmentedMessages) {
    case frgOnlyBuffer: DeliverMessage(frame.OpCode); break;
    case frgOnlyFragmented: DeliverFragment(frame.OpCode, false); break;
    case frgAll:
        DeliverFragment(frame.OpCode, false);
        DeliverMessage(frame.OpCode);
        break;
    }
}

void TvynWSConnection::DeliverFragment(TOpcode op, bool more) {
    if (FragmentedMessages == frgOnlyFragmented) {
        // Each event carries one fragment.
        TvynMemoryStream fragment = std::move(FMessage);
        fragment.SetPosition(0);
        if (OnFragmented) OnFragmented(*this, fragment, op, more);
        return;
    }
    // In the other modes the fragment event sees the whole message so far from its start. Seeking
    // to the end afterwards makes the next frame append.
    FMessage.SetPosition(0);
    if (OnFragmented) OnFragmented(*this, FMessage, op, more);
    FMessage.Seek(0, soEnd);
}

std::string TvynWSConnection::DecodeText(const TvynMemoryStream& stream) {
    return DecodeText({reinterpret_cast<const char*>(stream.Bytes().data()), stream.Size()});
}

std::string TvynWSConnection::DecodeText(std::string_view raw) {
    // Tested on the raw bytes: it allows the empty result of a conversion to pass when the input
    // ends in 0xF4.
    const bool endsInF4 = !raw.empty() && static_cast<unsigned char>(raw.back()) == 0xF4;
    const bool valid = detail::IsValidUtf8(raw);  // one pass serves the check and the decoding
    // With ValidateUTF8 set, invalid input fails with 1007 unless it is valid except for a
    // trailing 0xF4 byte.
    if (ValidateUTF8 && !valid && !detail::ValidUtf8Message(raw)) {
        Fail("Invalid UTF8 message", 1007);
        return {};
    }
    // Valid input is copied as it is. Only invalid input goes through Utf8BytesToText.
    std::string text = valid ? std::string(raw) : Utf8BytesToText({reinterpret_cast<const std::uint8_t*>(raw.data()), raw.size()});
    // Even with ValidateUTF8 off, non-empty input that converts to nothing fails the connection.
    if (!raw.empty() && text.empty() && !endsInF4) Fail("Invalid UTF8 message", 1007);
    return text;
}

void TvynWSConnection::DeliverMessage(TOpcode op) {
    // The message buffer is lent to the handler and emptied after it, also when it throws, so
    // the next message starts clean and reuses its memory.
    struct Empty {
        TvynMemoryStream& message;
        ~Empty() { message.Clear(); }
    } empty{FMessage};
    // Compressed messages are inflated in place before decoding; an inflate error fails the
    // connection with 1002.
    if (Extensions) {
        try {
            Extensions->Inflate(FMessage);
        } catch (const std::exception& e) {
            return Fail(std::string("Error Deflating Frame: ") + e.what(), 1002);
        }
    }
    FMessage.SetPosition(0);
    if (op == opText) {
        const std::string text = DecodeText(FMessage);
        // DecodeText failed the connection, so no message event follows.
        if (Disconnected()) return;
        if (OnMessage) OnMessage(*this, text);
    } else if (OnBinary) {
        // The handler receives the message buffer itself, positioned at 0. The guard above empties
        // it after the handler returns.
        OnBinary(*this, FMessage);
    }
}

void TvynWSConnection::DeliverControl(TOpcode op) {
    // Clearing after the move leaves the control buffer empty for the next control frame.
    const TBytes payload = std::move(FControl);
    FControl.clear();
    switch (op) {
    case opClose:
        // A one-byte close payload cannot hold a code.
        if (payload.size() == 1) return Fail("Invalid Payload length for close code", 1002);
        if (payload.size() >= 2) {
            // The first two bytes are the code, high byte first: 0x03 0xE8 gives 1000.
            FCloseCode = payload[0] << 8 | payload[1];
            // The code is checked only when it comes without a reason. A reason is decoded as
            // text, and invalid text fails with 1007.
            if (payload.size() == 2 && !detail::ValidCloseCode(FCloseCode)) return Fail("Invalid close code", 1002);
            if (payload.size() > 2) {
                const std::string reason =
                    DecodeText({reinterpret_cast<const char*>(payload.data()) + 2, payload.size() - 2});
                std::lock_guard lock(FStateMutex);
                FCloseReason = reason;
            }
        }
        // Answers with close code 1000 and ends the connection.
        DisconnectWithCode("", 1000);
        return;
    // A ping is answered at once from the reading thread with a pong carrying the same payload.
    case opPing: WriteStreamFrame(payload, opPong, false); return;
    case opPong:
        HandlePong(DecodeText({reinterpret_cast<const char*>(payload.data()), payload.size()}));
        return;
    default: return;
    }
}

void TvynWSConnection::HandlePong(const std::string& text) {
    {
        std::lock_guard lock(FStateMutex);
        FLastPong = std::chrono::system_clock::now();
    }
    // With no ping outstanding, any pong only updates LastPong. With pings outstanding, a pong
    // matching none of them fails the connection.
    const auto [wasEmpty, matched] = FPings.Match(text);
    if (matched) {
        std::lock_guard lock(FStateMutex);
        FPong = text;
        FPongArrived.notify_all();
    }
    if (!wasEmpty && !matched) Fail("Received Pong is different from Sent Ping", 1000);
}

void TvynWSConnection::DeliverRaw(TvynMemoryStream& stream) {
    stream.SetPosition(0);
    if (OnBinary) OnBinary(*this, stream);
}

void TvynWSConnection::RawReadStep() {
    auto socket = Socket();
    if (!socket) return;
    // Takes everything the socket buffers right now in one read.
    FReadScratch.resize(socket->InputBufferSize());
    FReadScratch.resize(ReadBytes(FReadScratch.data(), FReadScratch.size()));
    if (FReadScratch.empty()) return;
    // m is the marker length. With no marker, every read is delivered as it came.
    const std::size_t m = FEndOfFrame.size();
    // Without a marker there is nothing to scan for: every read is delivered as it came.
    const TtcpEOFScanBuffer mode = m == 0 ? eofScanNone : TCPEndOfFrameScanBuffer;
    switch (mode) {
    case eofScanNone: {
        // Lent to the stream, not copied, and taken back for the next read.
        TvynMemoryStream stream;
        stream.Adopt(std::move(FReadScratch));
        DeliverRaw(stream);
        FReadScratch = stream.Release();
        break;
    }
    case eofScanLatestBytes: {
        FMessage.Write(FReadScratch);
        // Reads collect in FMessage, and the marker is compared with the tail of this read alone;
        // when it matches, the whole collection is delivered and FMessage starts over.
        if (FReadScratch.size() >= m && std::equal(FEndOfFrame.begin(), FEndOfFrame.end(),
                                                   FReadScratch.end() - static_cast<std::ptrdiff_t>(m))) {
            TvynMemoryStream whole = std::move(FMessage);
            DeliverRaw(whole);
        }
        break;
    }
    case eofScanAllBytes: {
        // Leftover bytes stay in FRawPending across reads. Example with marker CR LF: pending "ab
        // CR LF cd" delivers "ab CR LF" and keeps "cd".
        TBytes& pending = FRawPending;
        pending.insert(pending.end(), FReadScratch.begin(), FReadScratch.end());
        for (;;) {
            auto at = std::search(pending.begin(), pending.end(), FEndOfFrame.begin(), FEndOfFrame.end());
            if (at == pending.end()) break;
            const auto end = at + static_cast<std::ptrdiff_t>(m);
            TvynMemoryStream unit;
            // Each unit runs up to the marker's end, so it includes the marker.
            unit.Write(&*pending.begin(), static_cast<std::size_t>(end - pending.begin()));
            pending.erase(pending.begin(), end);
            DeliverRaw(unit);
        }
        break;
    }
    }
}

// ---- writing --------------------------------------------------------------------------------

// The send buffer: appenders add frames under FSendMutex; the first that finds no writer at
// work becomes the writer and swaps the buffer out, then writes with no lock held, and after
// each write takes what was appended meanwhile or gives the role up.

void TvynWSConnection::WaitForRoom(std::size_t bytes) {
    // There is room when nothing is held, when the new bytes fit under SendBufferLimit, or when
    // the connection is down. So a single frame larger than the limit can still enter an empty
    // buffer.
    const auto room = [&] {
        const std::size_t held = FSendHeld.load(std::memory_order_relaxed);
        return held == 0 || held + bytes <= SendBufferLimit || Disconnected();
    };
    // First tested without the lock, so the common case takes no mutex.
    if (room() || FBatchThread.load() == std::this_thread::get_id()) return;  // that thread drains as it goes
    std::unique_lock lock(FSendMutex);
    ++FSendWaiters;
    // A WriteTimeOut of 0 or less waits 30000 ms. WriteClaimed wakes the waiters after each write.
    const bool ok = FSendChanged.wait_for(lock, std::chrono::milliseconds(WriteTimeOut > 0 ? WriteTimeOut : 30000), room);
    --FSendWaiters;
    if (!ok) {
        throw TvynWSException("Error writing message Send timed out: " + std::to_string(FSendHeld.load()) +
                              " bytes still wait for the socket.");
    }
}

void TvynWSConnection::AddSendHeld(std::size_t bytes) {
    // Only changed under FSendMutex: a plain add, no locked instruction.
    FSendHeld.store(FSendHeld.load(std::memory_order_relaxed) + bytes, std::memory_order_relaxed);
}

bool TvynWSConnection::ClaimSendBuffer() {
    // The caller holds FSendMutex. The batch thread never claims here; it writes only through
    // WriteBatch.
    if (FWriterActive || FSendBuffer.empty() || FBatchThread.load() == std::this_thread::get_id()) return false;
    FWriterActive = true;
    FWriteBuffer.swap(FSendBuffer);  // the buffer goes on with the capacity of the last write
    return true;
}

// Adds raw bytes with no framing, for the TCP transport.
void TvynWSConnection::AppendBytes(std::span<const std::uint8_t> bytes) {
    std::lock_guard lock(FSendMutex);
    FSendBuffer.insert(FSendBuffer.end(), bytes.begin(), bytes.end());
    AddSendHeld(bytes.size());
}

void TvynWSConnection::Drain(int timeoutMs) {
    if (FBatchThread.load() == std::this_thread::get_id()) return;  // WriteBatch hands them over
    bool claimed;
    {
        std::unique_lock lock(FSendMutex);
        // With a timeout of 0 this returns at once while another thread writes, because that
        // thread takes the new bytes on its next claim.
        if (FWriterActive && timeoutMs > 0) {
            // The thread at work takes these bytes too. A close frame waits a while for them to go.
            ++FSendWaiters;
            FSendChanged.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                  [this] { return !FWriterActive || Disconnected(); });
            --FSendWaiters;
        }
        claimed = ClaimSendBuffer();
    }
    if (claimed) WriteClaimed(timeoutMs);
}

// Runs while holding the writer role. Each pass writes the swapped-out buffer, then under the lock
// publishes what is still held, wakes waiters, gives up the role and claims again if bytes were
// appended meanwhile.
void TvynWSConnection::WriteClaimed(int timeoutMs) {
    for (;;) {
        std::exception_ptr failure;
        try {
            SocketWrite(FWriteBuffer, timeoutMs);
        } catch (...) {
            failure = std::current_exception();
        }
        const std::size_t written = FWriteBuffer.size();
        FWriteBuffer.clear();
        std::lock_guard lock(FSendMutex);
        // On failure the pending frames are dropped and the error is rethrown after the role is
        // given up, so other writers are not left waiting.
        if (failure) FSendBuffer.clear();  // nothing may follow a frame cut short
        FSendHeld.store(FSendBuffer.size(), std::memory_order_relaxed);
        if (FSendWaiters > 0) FSendChanged.notify_all();
        FWriterActive = false;
        if (failure) std::rethrow_exception(failure);
        if (written == 0 || !ClaimSendBuffer()) return;
    }
}

// Used only by the thread holding the writer role. The socket is fetched again only when
// AttachSocket changed the generation, so most writes skip FStateMutex.
TvynSocketIO* TvynWSConnection::WriterSocket() {
    const unsigned generation = FSocketGeneration.load(std::memory_order_acquire);
    if (generation != FWriterSocketGeneration) {
        FWriterSocket = Socket();
        FWriterSocketGeneration = generation;
    }
    return FWriterSocket.get();
}

void TvynWSConnection::SocketWrite(std::span<const std::uint8_t> bytes, int timeoutMs) {
    TvynSocketIO* socket = WriterSocket();
    // The thrown message is reported by WriteClaimed's caller; the buffer is cleared there.
    if (!socket) throw TvynWSException("Error writing message not connected.");
    try {
        socket->WriteWithin(bytes, timeoutMs);
        SendBytes += static_cast<std::int64_t>(bytes.size());
    } catch (const std::exception& e) {
        // A write that failed part-way leaves a stream no frame can follow: the link ends.
        SetDisconnected(true);
        // Marks the connection down and closes the socket before throwing, so later writes fail at
        // once.
        socket->Disconnect(false);
        throw TvynWSException(std::string("Error writing message ") + e.what() + ".");
    }
}

void TvynWSConnection::WriteStreamFrame(std::span<const std::uint8_t> payload, TOpcode opCode, bool notFinal,
                                        std::uint8_t rsv) {
    // Written at once when this thread became the writer; otherwise the current writer sends the
    // frame with its next buffer.
    if (AppendFrame(payload, opCode, notFinal, rsv, true, true)) WriteClaimed(0);
}

bool TvynWSConnection::AppendFrame(std::span<const std::uint8_t> payload, TOpcode opCode, bool notFinal,
                                   std::uint8_t rsv, bool waitForRoom, bool claim) {
    // The 14 extra bytes allow for the longest frame header.
    if (waitForRoom) WaitForRoom(payload.size() + 14);
    // Switched off once, on the first frame written while OnFrameWritten is set.
    if (OnFrameWritten && !FSentLoggingOff.exchange(true)) {
        // From the first frame on the log shows frames unmasked instead of the bytes written.
        if (auto socket = Socket()) socket->SetSentLogging(false);
    }
    bool claimed = false;
    {
        std::lock_guard send(FSendMutex);  // the writer's key pool, and frames whole in the buffer
        const std::size_t before = FSendBuffer.size();
        FWriter.Masked = Masked;
        // Masking and appending under FSendMutex keeps each frame whole in the buffer and gives
        // the writer's key pool to one thread at a time.
        FWriter.Append(FSendBuffer, payload, opCode, !notFinal, rsv);
        AddSendHeld(FSendBuffer.size() - before);
        if (claim) claimed = ClaimSendBuffer();
    }
    // Called after the lock is released, with the unmasked payload.
    if (OnFrameWritten) OnFrameWritten(opCode, payload);
    return claimed;
}

void TvynWSConnection::WriteTextFrame(std::string_view text, TOpcode opCode, bool notFinal) {
    WriteStreamFrame(AsBytes(text), opCode, notFinal);
}

void TvynWSConnection::RawWrite(std::span<const std::uint8_t> bytes) {
    WaitForRoom(bytes.size());
    AppendBytes(bytes);
    Drain();
}

void TvynWSConnection::WriteChunks(std::span<const std::uint8_t> bytes, std::size_t chunk, TOpcode first,
                                   std::uint8_t rsv) {
    // Example: 10 bytes in chunks of 4 give frames of 4, 4 and 2 bytes. The first frame uses
    // `first` and rsv, the others opContinuation and rsv 0, and only the last is final.
    for (std::size_t at = 0; at < bytes.size(); at += chunk) {
        const std::size_t n = std::min(chunk, bytes.size() - at);
        AppendFrame(bytes.subspan(at, n), at == 0 ? first : opContinuation, at + n < bytes.size(), at == 0 ? rsv : 0);
        Drain();
    }
}

// Waits for room once for the uncompressed size, so no thread waits for room while it holds
// FCompressMutex.
void TvynWSConnection::WriteCompressed(std::span<const std::uint8_t> bytes, std::size_t chunk, TOpcode op) {
    WaitForRoom(bytes.size());  // before the lock; the frames below then enter without waiting
    {
        // Messages enter the send buffer in the order they were compressed: each carries on the
        // window of the one before.
        std::lock_guard lock(FCompressMutex);
        TvynMemoryStream message;
        message.Write(bytes);
        try {
            Extensions->Deflate(message);
        } catch (const std::exception& e) {
            throw TvynWSException(std::string("Error Inflating Frame: ") + e.what());
        }
        const std::uint8_t rsv = Extensions->EncodeHeader();  // on the first frame only
        const std::span<const std::uint8_t> out = message.Bytes();
        // A chunk of 0, or one not smaller than the compressed size, sends the message as one
        // frame.
        if (chunk == 0 || chunk >= out.size()) {
            AppendFrame(out, op, false, rsv, false);
        } else {
            for (std::size_t at = 0; at < out.size(); at += chunk) {
                const std::size_t n = std::min(chunk, out.size() - at);
                AppendFrame(out.subspan(at, n), at == 0 ? op : opContinuation, at + n < out.size(),
                            at == 0 ? rsv : 0, false);
            }
        }
    }
    Drain();  // outside the lock: the socket may block
}

void TvynWSConnection::WriteTextNow(std::string_view text, int aSize, TwsStreaming aStreaming) {
    // Until the connection is enabled, writes are dropped without error.
    if (!Enabled()) return;
    if (Transport == trpTCP) return RawWrite(AsBytes(text));
    // The size test counts characters as UTF-16 units; the chunks are cut from the UTF-8 bytes.
    const bool split = aSize > 0 && (aStreaming == stmNone || aStreaming == stmContinueAndLast) &&
                       static_cast<std::size_t>(aSize) < Utf8ToUtf16(text).size();
    // Only whole messages (stmNone) are compressed; streamed pieces go out as they are.
    if (aStreaming == stmNone && Extensions)
        return WriteCompressed(AsBytes(text), split ? static_cast<std::size_t>(aSize) : 0, opText);
    // stmFirst opens a text message, stmContinue adds to it, and stmLast or stmContinueAndLast
    // finishes it. The last two differ only in that stmContinueAndLast may be split.
    switch (aStreaming) {
    case stmNone:
        if (split) return WriteChunks(AsBytes(text), static_cast<std::size_t>(aSize), opText);
        return WriteTextFrame(text, opText, false);
    case stmFirst: return WriteTextFrame(text, opText, true);
    case stmContinue: return WriteTextFrame(text, opContinuation, true);
    case stmLast: return WriteTextFrame(text, opContinuation, false);
    case stmContinueAndLast:
        if (split) return WriteChunks(AsBytes(text), static_cast<std::size_t>(aSize), opContinuation);
        return WriteTextFrame(text, opContinuation, false);
    }
}

void TvynWSConnection::WriteBinaryNow(std::span<const std::uint8_t> bytes, int aSize,
                                      TwsStreaming aStreaming) {
    if (!Enabled()) return;
    if (Transport == trpTCP) return RawWrite(bytes);
    // Here the size is compared with the byte count itself. Example: 10 bytes with aSize 4 split
    // into frames of 4, 4 and 2 bytes.
    const bool split = aSize > 0 && static_cast<std::size_t>(aSize) < bytes.size();
    if (aStreaming == stmNone && Extensions)
        return WriteCompressed(bytes, split ? static_cast<std::size_t>(aSize) : 0, opBinary);
    switch (aStreaming) {
    case stmNone:
        if (split) return WriteChunks(bytes, static_cast<std::size_t>(aSize), opBinary);
        return WriteStreamFrame(bytes, opBinary, false);
    case stmFirst: return WriteStreamFrame(bytes, opBinary, true);
    case stmContinue: return WriteStreamFrame(bytes, opContinuation, true);
    case stmLast: return WriteStreamFrame(bytes, opContinuation, false);
    case stmContinueAndLast:
        if (split) return WriteChunks(bytes, static_cast<std::size_t>(aSize), opContinuation);
        return WriteStreamFrame(bytes, opContinuation, false);
    }
}

// Level values start one above the queue index. Callers pass only levels other than qmNone.
std::deque<TvynWSConnection::QueuedWrite>& TvynWSConnection::QueueFor(TwsQueueMsgLevels level) {
    return FQueues[static_cast<std::size_t>(level) - 1];
}

void TvynWSConnection::Enqueue(TwsQueueMsgLevels level, QueuedWrite item) {
    bool wake;
    {
        std::unique_lock lock(FQueueMutex);
        // A queued item counts its text and its stream bytes against SendBufferLimit, the same
        // limit the send buffer uses.
        const std::size_t bytes = item.Text.size() + item.Stream.Size();
        const auto room = [&] { return FQueuedBytes == 0 || FQueuedBytes + bytes <= SendBufferLimit || Disconnected(); };
        // Another thread waits for the reading thread to take from the queues; the reading
        // thread itself (a handler queueing) cannot, so it fails at once.
        const bool reader = FReaderThread.load() == std::this_thread::get_id();
        // A WriteTimeOut of 0 or less waits 30000 ms; a full queue at the deadline throws.
        if (!room() && (reader || !FQueueRoom.wait_for(lock, std::chrono::milliseconds(WriteTimeOut > 0 ? WriteTimeOut : 30000), room))) {
            throw TvynWSException("Error writing message Send queue full: " + std::to_string(FQueuedBytes) +
                                  " bytes wait to be sent; the message was not queued.");
        }
        // After a disconnect the item is dropped without error.
        if (Disconnected()) return;
        FQueuedBytes += bytes;
        FLevelBytes[static_cast<std::size_t>(level) - 1] += bytes;
        auto& queue = QueueFor(level);
        // A queue that already held items has a wake-up pending that the next pass serves.
        wake = queue.empty();
        // FUnwritten counts queued items; FlushSendQueues and FreeQueued subtract what they take
        // or drop.
        queue.push_back(std::move(item));
        ++FUnwritten;
    }
    // Woken outside the lock so the reading thread comes round and flushes the queue.
    if (wake)
        if (auto socket = Socket()) socket->Wake();
}

void TvynWSConnection::WriteData(std::string_view text, int aSize, TwsStreaming aStreaming) {
    if (QueueOptions.Text.Level != qmNone)
        return Enqueue(QueueOptions.Text.Level, {opText, std::string(text), {}, aSize, aStreaming});
    WriteTextNow(text, aSize, aStreaming);
}

void TvynWSConnection::WriteData(TvynMemoryStream& stream, int aSize, TwsStreaming aStreaming) {
    // A queued write needs its own copy, so the stream is copied into a temporary that the moving
    // overload then queues.
    if (QueueOptions.Binary.Level != qmNone) return WriteData(TvynMemoryStream(stream), aSize, aStreaming);
    WriteBinaryNow(stream.Bytes(), aSize, aStreaming);
}

void TvynWSConnection::WriteData(TvynMemoryStream&& stream, int aSize, TwsStreaming aStreaming) {
    if (QueueOptions.Binary.Level != qmNone)
        return Enqueue(QueueOptions.Binary.Level, {opBinary, {}, std::move(stream), aSize, aStreaming});
    WriteBinaryNow(stream.Bytes(), aSize, aStreaming);
}

void TvynWSConnection::PingNow(std::string_view text) {
    // Over raw TCP a ping is just the text written as is.
    if (Transport == trpTCP) return RawWrite(AsBytes(text));
    const auto now = std::chrono::system_clock::now();
    {
        std::lock_guard lock(FStateMutex);
        // FirstPing keeps the first ping's time until ResetFirstPing.
        if (FFirstPing == TvynDateTime{}) FFirstPing = now;
        FLastPing = now;
    }
    // Recorded before the frame leaves, so a quick pong finds it in the list.
    FPings.Add({std::string(text), now});
    WriteTextFrame(text, opPing, false);
}

void TvynWSConnection::Ping(std::string_view text) {
    if (QueueOptions.Ping.Level != qmNone) return Enqueue(QueueOptions.Ping.Level, {opPing, std::string(text), {}, 0, stmNone});
    PingNow(text);
}

// True only when a pong with this exact text arrives within timeOutMs. With pings queued, the wait
// starts before the ping is sent.
bool TvynWSConnection::Ping(std::string_view text, int timeOutMs) {
    Ping(text);
    if (timeOutMs <= 0) return false;
    std::unique_lock lock(FStateMutex);
    return FPongArrived.wait_for(lock, std::chrono::milliseconds(timeOutMs),
                                 [&] { return FPong == text || Disconnected(); }) &&
           FPong == text;
}

std::string TvynWSConnection::WriteAndWaitData(std::string_view text, int timeOutMs) {
    // Cleared first, so any non-empty text set afterwards counts as the answer, whichever message
    // it is.
    SetMsgReceived({});
    WriteData(text);
    std::unique_lock lock(FStateMutex);
    // A negative timeout is taken as 0. The call returns whatever text is there, which is empty
    // after a timeout or a disconnect.
    FMessageArrived.wait_for(lock, std::chrono::milliseconds(std::max(0, timeOutMs)),
                             [&] { return !FMsgReceived.empty() || Disconnected(); });
    return FMsgReceived;
}

void TvynWSConnection::FlushSendQueues() {
    // Marks this thread as the reading thread for Enqueue, as ReadData does.
    FReaderThread = std::this_thread::get_id();
    if (QueueOptions.Text.Level == qmNone && QueueOptions.Binary.Level == qmNone &&
        QueueOptions.Ping.Level == qmNone)
        return;
    std::size_t taken = 0;
    // Frames logged one by one (OnFrameWritten) are written one by one.
    const bool batch = !OnFrameWritten;
    // Runs also when a write throws: it ends batch mode and subtracts the items taken from
    // FUnwritten.
    struct EndPass {
        TvynWSConnection& c;
        std::size_t& taken;
        bool batch;
        ~EndPass() {
            if (batch) c.FBatchThread = std::thread::id{};
            c.FUnwritten -= taken;
        }
    } end{*this, taken, batch};
    // In batch mode the writes only append, since ClaimSendBuffer and Drain refuse this thread;
    // WriteBatch sends the buffer every kBatchBytes and at the end.
    if (batch) FBatchThread = std::this_thread::get_id();
    // Queues are served in index order, so the first level's items always go before the next
    // level's.
    for (std::size_t level = 0; level < FQueues.size(); ++level) {
        std::deque<QueuedWrite> items;
        {
            std::lock_guard lock(FQueueMutex);
            // While the connection is not enabled, items stay queued for a later pass.
            if (FQueues[level].empty() || !Enabled()) continue;
            // Each level is taken whole under the lock, and its bytes are freed at once, so
            // waiting Enqueue calls can go on while the items are written.
            items.swap(FQueues[level]);
            taken += items.size();
            FQueuedBytes -= std::exchange(FLevelBytes[level], 0);
            FQueueRoom.notify_all();
        }
        for (QueuedWrite& item : items) {
            switch (item.OpCode) {
            case opText: WriteTextNow(item.Text, item.Size, item.Streaming); break;
            case opBinary: WriteBinaryNow(item.Stream.Bytes(), item.Size, item.Streaming); break;
            default: PingNow(item.Text); break;
            }
            if (batch && FSendHeld.load(std::memory_order_relaxed) >= kBatchBytes) WriteBatch();
        }
    }
    if (batch) WriteBatch();
}

// Clears the batch marker so Drain may claim the buffer, then sets it again.
void TvynWSConnection::WriteBatch() {
    FBatchThread = std::thread::id{};
    Drain();
    FBatchThread = std::this_thread::get_id();
}

void TvynWSConnection::FreeQueued() {
    std::lock_guard lock(FQueueMutex);
    for (auto& queue : FQueues) {
        FUnwritten -= queue.size();
        queue.clear();
    }
    FQueuedBytes = 0;
    FLevelBytes = {};
    // Waiting Enqueue calls wake and then drop their items, since the connection is down.
    FQueueRoom.notify_all();
}

// ---- closing --------------------------------------------------------------------------------

void TvynWSConnection::Close(int closeCode) {
    // Over raw TCP there is no close frame, so Close disconnects.
    if (Transport == trpTCP) return Disconnect(closeCode);
    // Marks the connection down, then sends a close frame. This method does not close the socket.
    SetDisconnected(true);
    SendCloseFrame(closeCode);
}

// Setting Disconnected first lets DisconnectWithCode go on even when no socket is attached.
void TvynWSConnection::Disconnect(int closeCode) {
    SetDisconnected(true);
    DisconnectWithCode("", closeCode);
}

void TvynWSConnection::SendCloseFrame(int closeCode) {
    SetDisconnected(true);
    auto socket = Socket();
    if (!socket) return;
    // The socket's buffers are cleared before the close frame is written.
    socket->ClearBuffers();
    if (Transport == trpTCP) return;
    // The close frame carries the code high byte first; 1000 becomes 0x03 0xE8. A negative code
    // sends an empty close payload.
    const std::uint8_t code[2] = {static_cast<std::uint8_t>(closeCode >> 8),
                                  static_cast<std::uint8_t>(closeCode)};
    // Appended without waiting for room, since the close must not wait on a full buffer.
    AppendFrame(closeCode < 0 ? std::span<const std::uint8_t>{} : std::span<const std::uint8_t>(code), opClose,
                false, 0, false);
    // A peer that stops reading must not hold the close for long: the link ends anyway.
    Drain(kCloseWriteTimeoutMs);
}

void TvynWSConnection::DisconnectWithCode(std::string_view message, int closeCode) {
    // Does nothing once latched, or when the connection never had a socket and is not marked down.
    if (FDisconnectLatch.load() || (!Disconnected() && !Socket())) return;
    // BeforeDisconnect runs at most once, before the latch; a second caller that loses the latch
    // returns after it.
    if (!FBeforeDisconnectDone.exchange(true)) BeforeDisconnect();
    if (FDisconnectLatch.exchange(true)) return;
    SetDisconnected(true);
    // Errors while sending the close frame are ignored.
    if (CleanDisconnect) {
        try {
            SendCloseFrame(closeCode);
        } catch (const std::exception&) {
            // The peer may be gone already; closing goes on.
        }
    }
    // Socket errors reach the caller only with RaiseDisconnectExceptions; a non-empty message is
    // then thrown as well, as Fail relies on.
    try {
        DisconnectPeer(false);
    } catch (const TvynSocketError&) {
        if (RaiseDisconnectExceptions) throw;
    }
    if (!message.empty() && RaiseDisconnectExceptions) throw TvynWSException(std::string(message));
}

void TvynWSConnection::DisconnectPeer(bool callOnDisconnectIfClosed) {
    auto socket = Socket();
    if (!socket) return;
    SetDisconnected(true);
    FreeQueued();
    socket->ClearBuffers();
    // The socket is asked to raise its own disconnect handling only when the caller requests it
    // and the socket is already closed.
    socket->Disconnect(callOnDisconnectIfClosed && !socket->Connected());
}

// Ends the link without a close frame. Setting the latch keeps a later DisconnectWithCode from
// doing anything.
void TvynWSConnection::ForceDisconnect() {
    // Already ending or ended: only the flag is made sure.
    if (FDisconnectLatch.load() || Disconnected()) {
        SetDisconnected(true);
        return;
    }
    FDisconnectLatch = true;
    SetDisconnected(true);
    DisconnectPeer(true);
}

// ---- subscriptions and protocol objects -----------------------------------------------------

void TvynWSConnection::DoSubscribe(std::string_view channels) {
    // Channel names come from delimited text, and names already subscribed are skipped.
    // FIndexedLocks[0] guards the list, and OnSubscription is raised outside that lock for each
    // name added.
    TvynStringList names;
    names.SetDelimitedText(channels);
    for (int i = 0; i < names.Count(); ++i) {
        const std::string& name = names[i];
        {
            std::lock_guard lock(FIndexedLocks[0]);
            if (FSubscriptions.IndexOf(name) >= 0) continue;
            FSubscriptions.Add(name);
        }
        {
            std::lock_guard lock(FStateMutex);
            FLastSubscription = name;
        }
        if (OnSubscription) OnSubscription(*this, name);
    }
}

// Names not subscribed are skipped; OnUnSubscription is raised outside the lock for each name
// removed.
void TvynWSConnection::DoUnSubscribe(std::string_view channels) {
    TvynStringList names;
    names.SetDelimitedText(channels);
    for (int i = 0; i < names.Count(); ++i) {
        const std::string& name = names[i];
        {
            std::lock_guard lock(FIndexedLocks[0]);
            const int at = FSubscriptions.IndexOf(name);
            if (at < 0) continue;
            FSubscriptions.Delete(at);
        }
        {
            std::lock_guard lock(FStateMutex);
            FLastUnSubscription = name;
        }
        if (OnUnSubscription) OnUnSubscription(*this, name);
    }
}

bool TvynWSConnection::Subscribed(std::string_view channel) {
    // An empty channel always counts as subscribed; otherwise any one listed name is enough.
    if (channel.empty()) return true;
    TvynStringList names;
    names.SetDelimitedText(channel);
    std::lock_guard lock(FIndexedLocks[0]);
    for (int i = 0; i < names.Count(); ++i) {
        if (FSubscriptions.IndexOf(names[i]) >= 0) return true;
    }
    return false;
}

std::string TvynWSConnection::LastSubscription() const { return Guarded(FLastSubscription); }

std::string TvynWSConnection::LastUnSubscription() const { return Guarded(FLastUnSubscription); }

void TvynWSConnection::SetProtocolObject(const std::string& key, std::shared_ptr<void> object) {
    std::lock_guard lock(FIndexedLocks[1]);
    // A null object removes the key. FIndexedLocks[1] guards the map.
    if (object) {
        FProtocolObjects[key] = std::move(object);
    } else {
        FProtocolObjects.erase(key);
    }
}

}  // namespace vyn
